#include "core/log.h"

#include "core/text.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

int currentLogLevel = 4;

namespace {
std::mutex outputMutex;

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A C1 control (U+0080 to U+009F) in UTF-8: some terminals act on it like on an escape.
bool isC1At(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// Writes the line as it stands; only for text this file put together itself.
void writeRawLine(int fd, std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::lock_guard lock(outputMutex);
    writeAll(fd, whole);
}

void writeLine(int fd, std::string_view line) { writeRawLine(fd, escapeControlBytes(line)); }
}  // namespace

void setLogLevel(std::string_view option) {
    std::string value = lowerAscii(std::string(option));
    if (value == "debug") currentLogLevel = DEBUG;
    else if (value == "info") currentLogLevel = INFO;
    else if (value == "warn") currentLogLevel = WARN;
    else if (value == "error") currentLogLevel = ERROR;
    else currentLogLevel = 4;
}

std::string escapeControlBytes(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !needsEscape(static_cast<unsigned char>(text[i])) && !isC1At(text, i)) ++i;
    if (i == text.size()) return std::string(text);
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped(text.substr(0, i));
    escaped.reserve(text.size() + 16);
    for (; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (needsEscape(c)) {
            escaped += "\\x";
            escaped += hex[c >> 4];
            escaped += hex[c & 0xf];
        } else if (isC1At(text, i)) {
            auto code = static_cast<unsigned char>(text[++i]);
            escaped += "\\u00";
            escaped += hex[code >> 4];
            escaped += hex[code & 0xf];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

void writeStdoutLine(std::string_view line) { writeLine(STDOUT_FILENO, line); }
void writeStderrLine(std::string_view line) { writeLine(STDERR_FILENO, line); }

std::string localTimestampPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
    return buffer;
}

std::string rfc3339Now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    std::string text(buffer);
    if (offset == 0) return text + "Z";
    char sign = offset < 0 ? '-' : '+';
    // Zones lie within a day of UTC; the bounds also tell the compiler the text fits.
    offset = std::labs(offset) % 86400;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(offset / 3600),
                  static_cast<int>(offset % 3600 / 60));
    return text + zone;
}

void logColored(std::string_view color, std::string_view text) {
    if (!logOn(DEBUG)) return;
    std::string line(color);
    line += escapeControlBytes(text);
    writeRawLine(STDOUT_FILENO, line);
    writeRawLine(STDOUT_FILENO, colorReset);
}

void fatal(std::string_view message) {
    writeStderrLine(localTimestampPrefix() + std::string(message));
    std::_Exit(1);
}

void exitWithMessage(std::string_view message, int status) {
    writeStderrLine(message);
    std::_Exit(status);
}
