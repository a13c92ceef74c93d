#include "core/log.h"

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

void writeLine(int fd, std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::lock_guard lock(outputMutex);
    writeAll(fd, whole);
}
}  // namespace

void setLogLevel(std::string_view option) {
    std::string value(option);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (value == "debug") currentLogLevel = DEBUG;
    else if (value == "info") currentLogLevel = INFO;
    else if (value == "warn") currentLogLevel = WARN;
    else if (value == "error") currentLogLevel = ERROR;
    else currentLogLevel = 4;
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
    offset = std::labs(offset);
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return text + zone;
}

void logColored(std::string_view color, std::string_view text) {
    if (currentLogLevel > DEBUG) return;
    std::string line(color);
    line += text;
    writeStdoutLine(line);
    writeStdoutLine(colorReset);
}

void fatal(std::string_view message) {
    writeStderrLine(localTimestampPrefix() + std::string(message));
    std::_Exit(1);
}

void exitWithMessage(std::string_view message, int status) {
    writeStderrLine(message);
    std::_Exit(status);
}
