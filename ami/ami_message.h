// AMI wire messages: the record of one message (ordered headers, repeats kept) and the
// streaming parser that cuts the PBX's byte stream into messages.
#pragma once

#include "core/error.h"
#include "core/text.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using AmiHeader = std::pair<std::string, std::string>;

using AmiHeaders = std::vector<AmiHeader>;

// One AMI message. Headers stay in wire order and a repeated name keeps every
// occurrence (Command output arrives as one "Output" header per line).
struct AmiMessage {
    AmiHeaders headers;

    void add(std::string name, std::string value);
    // Case-insensitive: AMI matches header names without regard to case.
    bool has(std::string_view name) const;
    // The first value of the name, or nothing.
    std::optional<std::string> find(std::string_view name) const;
    // The first value of the name, empty when absent.
    std::string value(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string> values(std::string_view name) const;

    // A reply starts with "Response"; an event has "Event" (some events, such as
    // OriginateResponse, also carry a "Response" header further down).
    bool isResponse() const { return !headers.empty() && equalsIgnoreCase(headers.front().first, "Response"); }
    bool isEvent() const { return !isResponse() && has("Event"); }
    std::string eventName() const { return value("Event"); }
    std::string actionId() const { return value("ActionID"); }

    // Whether the text occurs in any header name or value.
    bool contains(std::string_view text) const;
    // "Name: value\r\n" per header and the closing empty line.
    std::string serialize() const;
};

// The first letter and every letter after a hyphen upper case, all other letters
// lower case: "AOR" -> "Aor", "CallerIDNum" -> "Calleridnum".
std::string canonicalHeaderName(std::string_view name);

// The header table of an event as the rest of the system uses it: canonical names,
// without "Event" and "Privilege", the first value of a repeated name.
std::map<std::string, std::string> eventHeaderTable(const AmiMessage& event);

// Streaming parser. Lines end with CRLF or a bare LF (the PBX puts a bare LF at the
// end of some Message values, right before the CRLF, so such a value ends there and
// the following CRLF is the empty line that closes the message). Empty lines between
// messages are skipped. The old Command form ("Response: Follows", raw output lines,
// "--END COMMAND--") is turned into one "Output" header per output line, the same
// shape newer releases send.
struct AmiParserOptions {
    std::size_t maxLine = 64 * 1024 * 1024;  // GetConfigJSON sends a whole file on one line
    std::size_t maxHeaders = 100000;
    // The PBX writes "Name: value" and Command output keeps its indentation after that
    // one blank, so only one is dropped; reading actions the way the PBX does drops all.
    bool stripAllLeadingBlanks = false;
};

class AmiParser {
public:
    using Limits = AmiParserOptions;

    // expectGreeting: the first line is the PBX's greeting, not part of a message.
    explicit AmiParser(bool expectGreeting = true, Limits limits = {});

    // Adds bytes. An error (a line or message beyond the limits) leaves the parser
    // unusable: the stream cannot be resynchronised.
    Result<void> feed(std::string_view bytes);
    // The greeting line once it has arrived (without its line end).
    std::optional<std::string> greeting() const { return greeting_; }
    // The next complete message, in arrival order.
    std::optional<AmiMessage> next();
    // A message has begun but is not complete yet.
    bool midMessage() const { return !current_.headers.empty() || follows_; }

private:
    Result<void> takeLine(std::string line);

    Limits limits_;
    bool expectGreeting_;
    std::optional<std::string> greeting_;
    std::string partial_;
    AmiMessage current_;
    bool follows_ = false;       // inside the old Command form
    bool followsOutput_ = false; // its raw output lines have begun
    std::deque<AmiMessage> ready_;
    bool broken_ = false;
};
