// Levelled trace output, coloured trace lines and the fatal exits of start-up.
//
// Every line is written with its control bytes escaped (a line feed as \n, an escape
// as \x1b): traced values come from peers, and one holding a line break or a terminal
// sequence must not forge a line of its own or drive the reader's terminal. Only the
// colours logColored adds itself reach the output as they are.
#pragma once

#include "core/error.h"

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

enum LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Threshold: calls below it print nothing. 4 silences every level.
extern int currentLogLevel;

inline constexpr std::string_view levelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
inline constexpr std::string_view colorRed = "\x1b[31m";
inline constexpr std::string_view colorGreen = "\x1b[32m";
inline constexpr std::string_view colorYellow = "\x1b[33m";
inline constexpr std::string_view colorReset = "\x1b[0m";
inline constexpr std::string_view Version = "2025.10.1";

// Whether calls at this level print anything: a caller with a costly trace text builds it
// only when this is true (or hands Log a function that builds it).
inline bool logOn(LogLevel level) { return static_cast<int>(level) >= currentLogLevel && level >= DEBUG && level <= ERROR; }

// The text with C0 control bytes, DEL and the C1 controls escaped: \r, \n and \t by
// name, the others as \xNN (C1, which arrives as UTF-8, as \u00NN). Everything else,
// other UTF-8 included, stays as it is.
std::string escapeControlBytes(std::string_view text);

// Sets currentLogLevel from the value of the -log option.
void setLogLevel(std::string_view option);

// How lines are written. Plain: as they stand, with their colours. Journal: each line
// starts with the journal's priority prefix ("<3>" for standard error and ERROR, "<4>"
// WARN, "<5>" the messages written directly, "<6>" INFO, "<7>" DEBUG) and carries no
// colour sequences, so that journalctl -p filters by level.
enum class LogStyle { Plain, Journal };
void setLogStyle(LogStyle style);
LogStyle logStyle();
// The setting TANDREL_LOG_STYLE: "plain", "journal", or "auto" (the default), which is
// journal when standard output is the journal's stream (systemd's JOURNAL_STREAM names
// it) and plain otherwise, so pipes and terminals keep the plain lines. Anything else is
// an error naming the value.
Result<LogStyle> logStyleFromEnvironment();

// Writes one whole line to standard output (a single write, so lines never mix), its
// control bytes escaped.
void writeStdoutLine(std::string_view line);
void writeStderrLine(std::string_view line);
// A Log line of that level (escaped, with the level's prefix in the journal style).
void writeLogLine(LogLevel level, std::string_view line);

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of fatal and notice lines.
std::string localTimestampPrefix();

// The RFC 3339 local time to the second, e.g. 2025-10-01T14:03:59+02:00.
std::string rfc3339Now();

namespace logdetail {
// A value that is a function is called for its text, so a costly trace text is only
// built when the level is on: Log(DEBUG, "saved", [&] { return describe(rows); }).
template <class Value>
void appendValue(std::ostringstream& out, const Value& value) {
    if constexpr (std::is_invocable_v<const Value&>) out << std::boolalpha << value();
    else out << std::boolalpha << value;
}
}  // namespace logdetail

template <class... Values>
void Log(LogLevel level, const Values&... values) {
    if (!logOn(level)) return;
    std::ostringstream out;
    out << levelNames[level] << ':';
    ((out << ' ', logdetail::appendValue(out, values)), ...);
    writeLogLine(level, out.str());
}

// Coloured trace at DEBUG: the colour and text, then the reset on a line of its own.
// The text is escaped; the colour and the reset are not.
void logColored(std::string_view color, std::string_view text);
inline void logRed(std::string_view text) { logColored(colorRed, text); }
inline void logYellow(std::string_view text) { logColored(colorYellow, text); }
inline void logGreen(std::string_view text) { logColored(colorGreen, text); }

// Writes the message to standard error with the date and time in front and exits with status 1.
[[noreturn]] void fatal(std::string_view message);
// Writes the message to standard error as it stands and exits with the given status.
[[noreturn]] void exitWithMessage(std::string_view message, int status);
