// The line reader of the PBX files. It reads in chunks and refuses an over-long line as
// soon as it passes the limit, so a file without line ends is never held whole.
#include "pbxconf/conf_lines.h"

#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

Result<> forEachConfLine(const std::string& path, const std::function<bool(std::string& line)>& onLine) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + errnoText(errno), 1);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::string current;
    auto tooLong = [&] { return fail("read " + path + ": line longer than 64 KiB", 1); };
    enum class Next { Go, Stop, TooLong };
    auto finishLine = [&]() -> Next {
        if (!current.empty() && current.back() == '\r') current.pop_back();
        if (current.size() > maxConfLineBytes) return Next::TooLong;
        std::string line = std::move(current);
        current.clear();
        return onLine(line) ? Next::Go : Next::Stop;
    };

    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("read " + path + ": " + errnoText(errno), 1);
        }
        if (got == 0) break;
        std::string_view chunk(buffer, static_cast<size_t>(got));
        while (!chunk.empty()) {
            size_t end = chunk.find('\n');
            current.append(chunk.substr(0, end));
            // One byte of slack for a CR that finishLine drops.
            if (current.size() > maxConfLineBytes + 1) return tooLong();
            if (end == std::string_view::npos) break;
            switch (finishLine()) {
            case Next::Go: break;
            case Next::Stop: return {};
            case Next::TooLong: return tooLong();
            }
            chunk.remove_prefix(end + 1);
        }
    }
    if (!current.empty() && finishLine() == Next::TooLong) return tooLong();
    return {};
}
