/*
 * Builds trace and notice lines and writes them to standard output or standard error. Text from
 * callers is escaped first, then writeRawLine adds the journal prefix if that style is in force,
 * appends the line feed and writes under one mutex shared by both streams. The level threshold and
 * the style are process-wide settings that later lines follow. The two exit functions write their
 * message the same way and then end the process at once.
 */
#include "core/log.h"

#include "core/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

// One above ERROR, so logOn is false for every level until setLogLevel lowers it.
int currentLogLevel = 4;

namespace {
// Held for the whole of writeAll, so a line that needs several writes is not split by another
// thread's line.
std::mutex outputMutex;
std::atomic<LogStyle> styleInForce{LogStyle::Plain};

// syslog priorities, which the journal reads from a "<N>" at the head of a line.
constexpr std::string_view errPrefix = "<3>", warningPrefix = "<4>", noticePrefix = "<5>", infoPrefix = "<6>",
                           debugPrefix = "<7>";

std::string_view levelPrefix(LogLevel level) {
    switch (level) {
        case DEBUG: return debugPrefix;
        case INFO: return infoPrefix;
        case WARN: return warningPrefix;
        default: return errPrefix;
    }
}

// A write may take only part of the text, so the loop goes on with the remainder. An error ends it
// and the rest of the line is dropped, since there is nowhere left to report it.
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
    // The length check comes before the second byte is read, so a lone 0xc2 at the end is no
    // match. 0xc2 0x85 matches; 0xc2 0xa0, a no-break space, does not.
    return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// Writes the line as it stands; only for text this file put together itself. The
// prefix is written in the journal style only.
void writeRawLine(int fd, std::string_view line, std::string_view journalPrefix) {
    // The line is put together before the lock is taken, which keeps the time under the mutex to
    // the write itself.
    std::string whole;
    if (styleInForce.load(std::memory_order_relaxed) == LogStyle::Journal) whole = journalPrefix;
    whole += line;
    whole.push_back('\n');
    std::lock_guard lock(outputMutex);
    writeAll(fd, whole);
}

void writeLine(int fd, std::string_view line) {
    writeRawLine(fd, escapeControlBytes(line), fd == STDERR_FILENO ? errPrefix : noticePrefix);
}
}  // namespace

void setLogLevel(std::string_view option) {
    std::string value = lowerAscii(std::string(option));
    if (value == "debug") currentLogLevel = DEBUG;
    else if (value == "info") currentLogLevel = INFO;
    else if (value == "warn") currentLogLevel = WARN;
    else if (value == "error") currentLogLevel = ERROR;
    else currentLogLevel = 4;
}

void setLogStyle(LogStyle style) { styleInForce.store(style); }
LogStyle logStyle() { return styleInForce.load(); }

Result<LogStyle> logStyleFromEnvironment() {
    const char* raw = std::getenv("TANDREL_LOG_STYLE");
    // An unset variable is treated as an empty one, and both go on to the detection that "auto"
    // asks for.
    std::string value = lowerAscii(raw ? std::string(raw) : std::string());
    if (value == "plain") return LogStyle::Plain;
    if (value == "journal") return LogStyle::Journal;
    if (!value.empty() && value != "auto")
        return fail("TANDREL_LOG_STYLE: \"" + std::string(raw) + "\" is not auto, plain or journal");
    // JOURNAL_STREAM is "device:inode" of the stream systemd connected; a child that
    // inherited the variable but writes elsewhere must not take the journal style.
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat out {};
    if (!stream || ::fstat(STDOUT_FILENO, &out) != 0) return LogStyle::Plain;
    unsigned long long device = 0, inode = 0;
    // Both numbers must be read; a value without the colon or the inode falls back to plain.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return LogStyle::Plain;
    return device == out.st_dev && inode == out.st_ino ? LogStyle::Journal : LogStyle::Plain;
}

std::string escapeControlBytes(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !needsEscape(static_cast<unsigned char>(text[i])) && !isC1At(text, i)) ++i;
    // Text with nothing to escape is copied whole; otherwise the part before the first hit is
    // copied and the loop starts there.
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
            // The high four bits pick the first digit and the low four the second: 0x1b gives "1"
            // and "b", so \x1b.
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
void writeLogLine(LogLevel level, std::string_view line) {
    writeRawLine(STDOUT_FILENO, escapeControlBytes(line), levelPrefix(level));
}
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
    // Seconds east of UTC, with daylight saving already included for this moment.
    long offset = local.tm_gmtoff;
    std::string text(buffer);
    if (offset == 0) return text + "Z";
    char sign = offset < 0 ? '-' : '+';
    // Zones lie within a day of UTC; the bounds also tell the compiler the text fits.
    offset = std::labs(offset) % 86400;
    char zone[8];
    // An offset of 19800 seconds gives 5 hours and 1800 seconds left over, so "+05:30"; -12600
    // gives "-03:30" because the sign was taken off beforehand.
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(offset / 3600),
                  static_cast<int>(offset % 3600 / 60));
    return text + zone;
}

void logColored(std::string_view color, std::string_view text) {
    if (!logOn(DEBUG)) return;
    if (logStyle() == LogStyle::Journal) {
        // The journal shows the level instead of the colour; the reset line would be empty.
        writeRawLine(STDOUT_FILENO, escapeControlBytes(text), debugPrefix);
        return;
    }
    std::string line(color);
    // Only the text is escaped. Escaping the joined line would turn the colour sequence itself
    // into visible characters.
    line += escapeControlBytes(text);
    writeRawLine(STDOUT_FILENO, line, debugPrefix);
    writeRawLine(STDOUT_FILENO, colorReset, debugPrefix);
}

void fatal(std::string_view message) {
    writeStderrLine(localTimestampPrefix() + std::string(message));
    // _Exit runs no static destructors or atexit handlers, so other threads do not see shared
    // objects destroyed under them. Buffered stdio output is not flushed, but the message went out
    // through write.
    std::_Exit(1);
}

void exitWithMessage(std::string_view message, int status) {
    writeStderrLine(message);
    std::_Exit(status);
}
