// The FastAGI wire as the PBX speaks it: the environment block it sends first, the
// one-line replies to our commands, and the commands we write. Every line the PBX sends
// ends with a bare LF; a command is one line ended by LF.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Longest line we take from the PBX: its environment values and replies are short; a
// longer one is a peer that is not the PBX (the connection is dropped).
inline constexpr std::size_t agiMaxLineBytes = 8 * 1024;
// Most lines in the environment block (about 25 plus the script's arguments).
inline constexpr std::size_t agiMaxEnvironmentLines = 128;

// "agi_extension" -> "1005", in the order-free form the service needs.
using AgiEnvironment = std::map<std::string, std::string>;

// One "name: value" line of the block; nothing for a line of another shape. An empty
// value keeps its blank ("agi_accountcode: ").
std::optional<std::pair<std::string, std::string>> parseAgiEnvironmentLine(std::string_view line);

// A reply: "200 result=1 (bar)", "200 result=0 endpos=2400", "510 Invalid or unknown
// command", and the last line of a "520-" usage block ("520 End of proper usage.").
struct AgiReply {
    int code = 0;      // 200, 510, 511, 520
    int result = 0;    // the number after "result=" (0 when absent)
    bool hasData = false;
    std::string data;  // the text inside the parentheses, quotes and all
};
std::optional<AgiReply> parseAgiReply(std::string_view line);

// The PBX's notice that the caller hung up: a line of its own, never a reply.
inline bool isAgiHangupLine(std::string_view line) { return line == "HANGUP"; }
// The first line of a multi-line "520-" usage reply, whose end is "520 ...".
inline bool isAgiUsageStart(std::string_view line) { return line.starts_with("520-"); }

// A line without its LF (and a CR before it, which the PBX never sends but a peer may).
std::string_view agiLineText(std::string_view line);

// Whether the text may stand inside a command as one word: extensions and dial
// strings come from the dialplan and from SIP registrations, and a blank, a quote, a
// comma or a dialplan expression in them would change what the command does.
bool isAgiSafeWord(std::string_view text);
// An extension we dial and look up: letters, digits and "+*#_.-", at most 64.
bool isDialableExtension(std::string_view exten);
