/*
 * Names, checks and writes one uploaded user photo. storeUserPhoto first gets the name from
 * userPhotoFileName, then tests the extension and the sniffed bytes, and touches the disk only
 * once these have passed. Refusals carry status 400 and disk failures 500; success gives the bare
 * file name, without the folder.
 */
#include "console/user_photo.h"

#include "core/files.h"
#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

namespace {

constexpr std::array<std::string_view, 4> photoTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr std::array<std::string_view, 5> photoExtensions = {".png", ".jpg", ".jpeg", ".gif", ".webp"};

// Cutting at the last slash first keeps a folder's dot out of the result: "a.b/me" gives nothing,
// "a.b/me.PNG" gives ".PNG" with its case kept.
std::string extensionOf(const std::string& uploadedName) {
    const auto slash = uploadedName.rfind('/');
    const std::string base = slash == std::string::npos ? uploadedName : uploadedName.substr(slash + 1);
    const auto dot = base.rfind('.');
    return dot == std::string::npos ? std::string() : base.substr(dot);
}

bool isPhotoContent(const std::string& content) {
    const std::string type = sniffContentType(content);
    for (std::string_view allowed : photoTypes)
        if (type == allowed) return true;
    return false;
}

// A name without an extension passes, but the lone "." of a name such as "me." does not, being
// neither empty nor in the list.
bool isPhotoExtension(const std::string& extension) {
    if (extension.empty()) return true;
    const std::string lower = lowerAscii(extension);
    for (std::string_view allowed : photoExtensions)
        if (lower == allowed) return true;
    return false;
}

}  // namespace

std::string userPhotoFileName(const std::string& username, const std::string& uploadedName, std::time_t now) {
    // For example, "ann" sending "me.PNG" at 1700000000 gives "ann_1700000000.PNG".
    std::string name = username + "_" + std::to_string(now) + extensionOf(uploadedName);
    // The "_<time>" part keeps the name from ever being "." or "..".
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
    return name;
}

std::expected<std::string, PhotoFailure> storeUserPhoto(const std::string& username, const UploadedFile& file,
                                                        std::time_t now) {
    const std::string name = userPhotoFileName(username, file.fileName, now);
    if (name.empty())
        return std::unexpected(PhotoFailure{"Error saving file: the photo's name would leave " +
                                                std::string(userPhotoDir),
                                            400});
    if (!isPhotoExtension(extensionOf(file.fileName)) || !isPhotoContent(file.content))
        return std::unexpected(PhotoFailure{"Error saving file: the photo must be a PNG, JPEG, GIF or WebP image", 400});

    std::error_code ec;  // created with mode 0777 before the umask, as the static folder is
    std::filesystem::create_directories(std::string(userPhotoDir), ec);
    // From here on no status is given, so the default 500 of PhotoFailure applies.
    if (ec) return std::unexpected(PhotoFailure{"Error creating upload dir: mkdir " + std::string(userPhotoDir) + ": " + ec.message()});

    const std::string path = std::string(userPhotoDir) + "/" + name;
    // O_NOFOLLOW makes the open fail when the name is already a symbolic link, so the photo is not
    // written through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(PhotoFailure{"Error saving file: " + fileOpError("open", path, errno)});
    auto written = writeAll(fd, file.content, path);
    // Closed before the write result is looked at, so the descriptor is released on both paths;
    // errno is saved at once because later calls may change it.
    const int closeError = ::close(fd) == 0 ? 0 : errno;
    if (!written) return std::unexpected(PhotoFailure{"Error writing file: " + written.error().message});
    if (closeError != 0) return std::unexpected(PhotoFailure{"Error writing file: " + fileOpError("close", path, closeError)});
    return name;
}
