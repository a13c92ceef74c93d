// AMI message record and streaming parser.
#include "ami/ami_message.h"

#include <algorithm>
#include <cctype>

namespace {

// Plain ASCII arithmetic keeps the result independent of the process locale; other bytes pass
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr std::string_view endCommandMarker = "--END COMMAND--";

std::string_view trimLeadingBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

bool onlyBlanks(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

void AmiMessage::add(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
}

bool AmiMessage::has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const AmiHeader& h) { return equalsIgnoreCase(h.first, name); });
}

std::optional<std::string> AmiMessage::find(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return v;
    return std::nullopt;
}

// An absent header and one with an empty value look the same here; has() or find() tells them
// apart.
std::string AmiMessage::value(std::string_view name) const { return find(name).value_or(""); }

std::vector<std::string> AmiMessage::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) out.push_back(v);
    return out;
}

bool AmiMessage::contains(std::string_view text) const {
    return std::any_of(headers.begin(), headers.end(), [&](const AmiHeader& h) {
        return h.first.find(text) != std::string::npos || h.second.find(text) != std::string::npos;
    });
}

// An action with two headers becomes "Action: Ping\r\nActionID: td-1\r\n\r\n". Nothing is escaped,
// so names and values must be free of line breaks, which the client checks before sending.
std::string AmiMessage::serialize() const {
    std::string out;
    for (const auto& [n, v] : headers) {
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = upper ? upperAscii(c) : lowerAscii(c);
        // Only a hyphen starts a new capital: "X-FOO-bar" becomes "X-Foo-Bar".
        upper = c == '-';
    }
    return out;
}

std::map<std::string, std::string> eventHeaderTable(const AmiMessage& event) {
    std::map<std::string, std::string> table;
    for (const auto& [n, v] : event.headers) {
        std::string key = canonicalHeaderName(n);
        if (key == "Event" || key == "Privilege") continue;
        table.emplace(std::move(key), v);  // emplace keeps the first value
    }
    return table;
}

AmiParser::AmiParser(bool expectGreeting, Limits limits) : limits_(limits), expectGreeting_(expectGreeting) {}

Result<void> AmiParser::feed(std::string_view bytes) {
    if (broken_) return fail("AMI stream is unusable after an earlier framing error");
    // What is left from earlier calls holds no line feed, so the search starts at the new bytes.
    // With "Resp" kept and "onse: Success\r\n" added, it starts at 4, finds the line feed at 18
    // and cuts the line at 17, before the carriage return.
    size_t scanFrom = partial_.size();
    partial_.append(bytes);
    size_t lineStart = 0;
    while (true) {
        size_t lf = partial_.find('\n', std::max(scanFrom, lineStart));
        if (lf == std::string::npos) break;
        size_t end = lf;
        if (end > lineStart && partial_[end - 1] == '\r') --end;
        auto taken = takeLine(partial_.substr(lineStart, end - lineStart));
        lineStart = lf + 1;
        if (!taken) {
            broken_ = true;
            return taken;
        }
    }
    partial_.erase(0, lineStart);
    // Stops an unfinished line from growing the buffer without end.
    if (partial_.size() > limits_.maxLine) {
        broken_ = true;
        return fail("AMI line longer than " + std::to_string(limits_.maxLine) + " bytes");
    }
    return {};
}

Result<void> AmiParser::takeLine(std::string line) {
    if (expectGreeting_ && !greeting_) {
        greeting_ = std::move(line);
        return {};
    }
    if (follows_) {
        // Old Command form: raw output until the marker, which may share a line with
        // the last output line when that line had no line end.
        if (line.size() >= endCommandMarker.size() &&
            std::string_view(line).substr(line.size() - endCommandMarker.size()) == endCommandMarker) {
            // "last line--END COMMAND--" still yields the output line "last line".
            std::string rest = line.substr(0, line.size() - endCommandMarker.size());
            if (!rest.empty()) current_.add("Output", std::move(rest));
            ready_.push_back(std::move(current_));
            // A moved-from message has no guaranteed content, so a fresh one is put in its place.
            current_ = AmiMessage{};
            follows_ = followsOutput_ = false;
            return {};
        }
        size_t colon = line.find(':');
        // These two names count as headers only before the first output line. The ActionID is
        // needed to match the reply to its caller, while later output that looks the same stays
        // output.
        if (!followsOutput_ && colon != std::string::npos) {
            std::string_view name(line.data(), colon);
            if (equalsIgnoreCase(name, "Privilege") || equalsIgnoreCase(name, "ActionID")) {
                current_.add(std::string(name), std::string(trimLeadingBlanks(std::string_view(line).substr(colon + 1))));
                return {};
            }
        }
        followsOutput_ = true;
        current_.add("Output", std::move(line));
    } else if (line.empty()) {
        // The empty line closes a message; with no headers collected it is only a gap between
        // messages.
        if (!current_.headers.empty()) {
            ready_.push_back(std::move(current_));
            current_ = AmiMessage{};
        }
        return {};
    } else if (onlyBlanks(line)) {
        return {};  // a line of blanks inside a message carries nothing
    } else {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            // A stray line without a name continues the previous value, so nothing is lost.
            if (!current_.headers.empty()) current_.headers.back().second += "\n" + line;
            return {};
        }
        std::string name = line.substr(0, colon);
        std::string_view rest = std::string_view(line).substr(colon + 1);
        // By default "Output:   x" with three blanks keeps two of them, which preserves
        // indentation.
        if (limits_.stripAllLeadingBlanks) rest = trimLeadingBlanks(rest);
        else if (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        std::string value(rest);
        // The raw form begins only when this is the message's first header, so a later "Response:
        // Follows" is an ordinary header.
        bool startsFollows = current_.headers.empty() && equalsIgnoreCase(name, "Response") && value == "Follows";
        current_.add(std::move(name), std::move(value));
        if (startsFollows) follows_ = true;
    }
    // Raw output lines count towards this limit too. The error makes feed() mark the parser as
    // broken.
    if (current_.headers.size() > limits_.maxHeaders) return fail("AMI message has too many headers");
    return {};
}

std::optional<AmiMessage> AmiParser::next() {
    if (ready_.empty()) return std::nullopt;
    AmiMessage m = std::move(ready_.front());
    ready_.pop_front();
    return m;
}
