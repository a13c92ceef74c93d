/*
 * Reads and writes whole files through raw descriptors and turns each failed step into an error
 * naming the step and the file. Both whole-file writers share one helper that sets the mode,
 * writes, syncs and closes; they differ in whether the target is swapped by rename or rewritten in
 * place.
 */
#include "core/files.h"

#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

std::string errnoText(int error) {
    return lowerFirst(std::generic_category().message(error));
}

std::string fileOpError(const char* op, const std::string& path, int error) {
    return std::string(op) + " " + path + ": " + errnoText(error);
}

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fileOpError("open", path, errno));
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail(fileOpError("read", path, error));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

Result<> writeAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fileOpError("write", path, errno));
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {

// Gives an open file its mode and content and syncs it; closes it in every case.
Result<> fillAndClose(int fd, std::string_view content, mode_t mode, const std::string& name) {
    // Holds the first failure: later steps are skipped, and a close error is reported only if all
    // went well before.
    Result<> written;
    // The mode given at creation is cut by the umask and ignored for an existing file, so it is
    // set explicitly, before any content goes in.
    if (::fchmod(fd, mode) != 0) written = fail(fileOpError("chmod", name, errno));
    if (written) written = writeAll(fd, content, name);
    if (written && ::fsync(fd) != 0) written = fail(fileOpError("sync", name, errno));
    if (::close(fd) != 0 && written) written = fail(fileOpError("close", name, errno));
    return written;
}

}  // namespace

Result<> replaceFile(const std::string& path, std::string_view content, mode_t mode) {
    // Being in the same directory keeps the rename within one file system.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(fileOpError("open", path, errno));
    // The content is synced before the rename, so the new name does not come to point at data
    // still unwritten.
    Result<> written = fillAndClose(fd, content, mode, temp);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = fail("rename " + temp + " " + path + ": " + errnoText(errno));
    if (!written) ::unlink(temp.c_str());
    return written;
}

Result<> writeFileExact(const std::string& path, std::string_view content, mode_t mode) {
    // O_TRUNC empties an existing file at once, so unlike replaceFile a later failure does not
    // keep the old content.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(fileOpError("open", path, errno));
    return fillAndClose(fd, content, mode, path);
}
