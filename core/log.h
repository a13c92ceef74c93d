// Levelled trace output, coloured trace lines and the fatal exits of start-up.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

enum LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Threshold: calls below it print nothing. 4 silences every level.
extern int currentLogLevel;

inline constexpr std::string_view levelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
inline constexpr std::string_view colorRed = "\x1b[31m";
inline constexpr std::string_view colorGreen = "\x1b[32m";
inline constexpr std::string_view colorYellow = "\x1b[33m";
inline constexpr std::string_view colorReset = "\x1b[0m";
inline constexpr std::string_view Version = "2025.10.1";

// Sets currentLogLevel from the value of the -log option.
void setLogLevel(std::string_view option);

// Writes one whole line to standard output (a single write, so lines never mix).
void writeStdoutLine(std::string_view line);
void writeStderrLine(std::string_view line);

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of fatal and notice lines.
std::string localTimestampPrefix();

// The RFC 3339 local time to the second, e.g. 2025-10-01T14:03:59+02:00.
std::string rfc3339Now();

namespace logdetail {
inline void appendValue(std::ostringstream& out, const auto& value) {
    out << std::boolalpha << value;
}
}  // namespace logdetail

template <class... Values>
void Log(LogLevel level, const Values&... values) {
    if (static_cast<int>(level) < currentLogLevel || level < DEBUG || level > ERROR) return;
    std::ostringstream out;
    out << levelNames[level] << ':';
    ((out << ' ', logdetail::appendValue(out, values)), ...);
    writeStdoutLine(out.str());
}

// Coloured trace at DEBUG: the colour and text, then the reset on a line of its own.
void logColored(std::string_view color, std::string_view text);
inline void logRed(std::string_view text) { logColored(colorRed, text); }
inline void logYellow(std::string_view text) { logColored(colorYellow, text); }
inline void logGreen(std::string_view text) { logColored(colorGreen, text); }

// Writes the message to standard error with the date and time in front and exits with status 1.
[[noreturn]] void fatal(std::string_view message);
// Writes the message to standard error as it stands and exits with the given status.
[[noreturn]] void exitWithMessage(std::string_view message, int status);
