// Uploads are judged by their bytes, not only by what the client says they are: only
// PNG and JPEG content is stored. No name from the client becomes a path or a suffix:
// the scratch name is random, and an extension picture is "exten-" + the extension
// number (digits only) + the suffix of the image its bytes make (".png" or ".jpg"), so
// /static/ can only ever serve it as an image. (It once kept the suffix of the sent file
// name, and "exten_num" "x.html" with a name without one made a PNG that was also an
// HTML page into static/images/exten-x.html, a page on the console's origin.)
#include "console/uploads.h"

#include "console/extension_form.h"
#include "console/scratch_folder.h"
#include "console/session.h"
#include "core/config_keys.h"
#include "core/files.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "core/uuid.h"
#include "net/route_paths.h"
#include "net/routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view uploadedText = "Successfully Uploaded File\n";
constexpr std::string_view invalidText = "Upload failed. Invalid.\n";
constexpr const char* scratchFolder = "temp-images";
constexpr const char* picturesFolder = "static/images";

// Judged by the bytes alone, as a browser would before it draws them.
bool storableImage(std::string_view bytes) {
    const std::string type = sniffContentType(bytes);
    return type == "image/png" || type == "image/jpeg";
}

// The picture's suffix for a storable image's bytes.
std::string_view pictureSuffix(std::string_view bytes) { return sniffContentType(bytes) == "image/png" ? ".png" : ".jpg"; }

bool anyImage(std::string_view bytes) { return sniffContentType(bytes).starts_with("image/"); }

// The media type of a part's Content-Type, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
    return lowerAscii(std::string(trimAsciiSpace(contentType.substr(0, contentType.find(';')))));
}

// The scratch suffix for a part's Content-Type, nothing when it names no accepted type.
std::optional<std::string_view> acceptedTypeSuffix(std::string_view contentType) {
    const std::string type = mediaType(contentType);
    if (type == "image/png") return ".png";
    if (type == "image/jpg") return ".jpg";
    if (type == "image/jpeg") return ".jpeg";
    return std::nullopt;
}

// The file name's suffix from its last ".", as sent; empty when it has none.
std::string nameSuffix(const std::string& fileName) {
    size_t dot = fileName.rfind('.');
    return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

bool imageSuffix(const std::string& suffix) {
    const std::string lower = lowerAscii(suffix);
    return lower == ".png" || lower == ".jpg" || lower == ".jpeg";
}

void answerText(HttpResponse& response, std::string_view text, int status = 200) {
    response.status = status;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.body = text;
}

void answerEmpty(HttpResponse& response, int status = 200) {
    response.status = status;
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.body.clear();
}

// Writes the content to a new scratch file, within the folder's bounds; its path, or
// nothing (logged).
std::optional<std::string> storeScratch(const UploadedFile& file, std::string_view suffix) {
    makeRoomInScratchFolder(scratchFolder, file.content.size());
    auto unique = newUuidV4();
    if (!unique) {
        Log(ERROR, "upload: the random source failed");
        return std::nullopt;
    }
    std::string id = *unique;
    std::erase(id, '-');
    const std::string path = std::string(scratchFolder) + "/upload-" + id + std::string(suffix);
    if (auto written = writeFileExact(path, file.content, 0600); !written) {
        Log(ERROR, "upload:", written.error().message);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

// The request's multipart body, parsed; false (answered) when it could not be.
bool formParsed(const HttpRequest& request, HttpResponse& response, std::string_view route) {
    if (request.formError.empty()) return true;
    Log(DEBUG, route, "multipart body refused:", request.formError);
    httpError(response, request.formError, 400);
    return false;
}

}  // namespace

void logoPage(const HttpRequest&, HttpResponse& response) {
    enableCors(response);
    response.setHeader("Content-Type", "image/png");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.status = 200;
    const std::string name = configValue(configkey::logoFilename);
    struct stat info {};
    if (name.empty() || ::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > maxLogoBytes) {
        Log(DEBUG, "logoPage: no logo file of at most", maxLogoBytes, "bytes at", name);
        return;
    }
    auto bytes = readWholeFile(name);
    if (!bytes) {
        Log(DEBUG, "logoPage:", bytes.error().message);
        return;
    }
    // Whatever the name says, only an image goes out: the route needs no login, and the
    // name could point at any file the server can read.
    if (!anyImage(*bytes)) {
        Log(DEBUG, "logoPage:", name, "is not an image");
        return;
    }
    response.body = std::move(*bytes);
}

void uploadFile(const HttpRequest& request, HttpResponse& response) {
    if (!formParsed(request, response, "uploadFile:")) return;
    const UploadedFile* file = request.file("file");
    if (!file) {
        Log(DEBUG, "uploadFile: no file part \"file\"");
        answerEmpty(response);
        return;
    }
    auto suffix = acceptedTypeSuffix(file->contentType);
    if (!suffix || !storableImage(file->content)) {
        Log(DEBUG, "uploadFile: refused a part of type", file->contentType);
        answerText(response, invalidText);
        return;
    }
    if (!storeScratch(*file, *suffix)) {
        answerEmpty(response, 500);
        return;
    }
    answerText(response, uploadedText);
}

void uploadFileExtensionAvatar(const HttpRequest& request, HttpResponse& response) {
    if (!formParsed(request, response, "uploadFileExtensionAvatar:")) return;
    const UploadedFile* file = request.file("file");
    const std::string exten = request.formValue("exten_num");
    if (!file || !validExtensionNumber(exten)) {
        Log(DEBUG, "uploadFileExtensionAvatar: missing file part or an exten_num that is no extension number");
        answerEmpty(response);
        return;
    }
    auto typeSuffix = acceptedTypeSuffix(file->contentType);
    const bool claimed = typeSuffix.has_value() || imageSuffix(nameSuffix(file->fileName));
    if (!claimed || !storableImage(file->content)) {
        Log(DEBUG, "uploadFileExtensionAvatar: Upload failed. Invalid.");
        answerEmpty(response);
        return;
    }
    auto scratch = storeScratch(*file, typeSuffix.value_or(".png"));
    if (!scratch) {
        answerEmpty(response, 500);
        return;
    }
    // The answer waits for the move, so a success is only reported for an installed picture.
    if (::mkdir(picturesFolder, 0777) != 0 && errno != EEXIST) {
        Log(ERROR, "uploadFileExtensionAvatar:", fileOpError("mkdir", picturesFolder, errno));
        answerEmpty(response, 500);
        return;
    }
    const std::string target = std::string(picturesFolder) + "/exten-" + exten + std::string(pictureSuffix(file->content));
    if (std::rename(scratch->c_str(), target.c_str()) != 0) {
        Log(ERROR, "uploadFileExtensionAvatar:", fileOpError("rename", *scratch, errno));
        answerEmpty(response, 500);
        return;
    }
    ::chmod(target.c_str(), 0644);
    Log(DEBUG, "uploadFileExtensionAvatar: installed", target);
    answerText(response, uploadedText);
}

// The console's picture form asks (field "back" = "editextension") to come back to the
// extension's page, which shows the picture, instead of the route's bare text.
void uploadExtensionAvatarFromConsole(const HttpRequest& request, HttpResponse& response) {
    uploadFileExtensionAvatar(request, response);
    if (request.formValue("back") != "editextension") return;
    const std::string exten = request.formValue("exten_num");
    if (response.status == 200 && response.body == uploadedText) {
        setFlash(response, "The picture of extension " + exten + " was saved.");
        httpRedirect(response, std::string(routepath::editExtension) + "?number=" + queryEscape(exten));
    } else if (response.status < 400) {
        httpError(response, "The picture was not saved: choose a PNG or JPEG image.", 400);
    }
}

void registerUploadRoutes() {
    registerRoute(routepath::logo, logoPage);
    registerRoute(routepath::upload, uploadFile);
    setRouteBodyLimit(routepath::upload, uploadBodyLimit);
    registerRoute(routepath::uploadExtensionAvatar, uploadExtensionAvatarFromConsole);
    setRouteBodyLimit(routepath::uploadExtensionAvatar, uploadBodyLimit);
}
