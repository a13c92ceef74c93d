/*
 * Splits single AGI lines into values and screens text that ends up inside commands. Both parsers
 * strip the line ending themselves, so a raw or an already trimmed line will do, and they answer
 * nullopt for a line they can't read. The two checks are character filters without state: the call
 * session puts the extension through one before using it, and the PBX's dial string through the
 * other.
 */
#include "callwake/agi_protocol.h"

#include <cctype>
#include <charconv>

std::string_view agiLineText(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::optional<std::pair<std::string, std::string>> parseAgiEnvironmentLine(std::string_view line) {
    line = agiLineText(line);
    auto colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) {
        // "name:" with nothing after it: an empty value whose blank went missing.
        if (line.size() > 1 && line.back() == ':' && line.find(':') == line.size() - 1)
            return std::pair{std::string(line.substr(0, line.size() - 1)), std::string()};
        return std::nullopt;
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
    return std::pair{std::string(name), std::string(line.substr(colon + 2))};
}

std::optional<AgiReply> parseAgiReply(std::string_view line) {
    line = agiLineText(line);
    if (line.size() < 3) return std::nullopt;
    AgiReply reply;
    // All three characters must be consumed: "20 x" stops after two and is refused.
    auto [end, ec] = std::from_chars(line.data(), line.data() + 3, reply.code);
    if (ec != std::errc() || end != line.data() + 3) return std::nullopt;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
    std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view();
    if (rest.starts_with("result=")) {
        rest.remove_prefix(7);
        const char* first = rest.data();
        auto [numberEnd, numberError] = std::from_chars(first, first + rest.size(), reply.result);
        if (numberError != std::errc()) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(numberEnd - first));
        if (rest.starts_with(" (")) {
            // Searching from the end keeps brackets inside the data: " (a(b)c)" yields "a(b)c",
            // while " ()" sets hasData with empty data.
            auto close = rest.rfind(')');
            if (close == std::string_view::npos || close < 2) return std::nullopt;
            reply.hasData = true;
            reply.data = std::string(rest.substr(2, close - 2));
        }
    }
    return reply;
}

bool isAgiSafeWord(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7f) return false;
        switch (c) {
        // A comma would start Dial's next argument; '&' passes, so several joined contacts stay
        // one word.
        case '"': case '\'': case '\\': case ',': case '$': case '{': case '}': case '(': case ')': case '|':
            return false;
        default:
            break;
        }
    }
    return true;
}

bool isDialableExtension(std::string_view exten) {
    if (exten.empty() || exten.size() > 64) return false;
    for (unsigned char c : exten)
        if (!(std::isalnum(c) || c == '+' || c == '*' || c == '#' || c == '_' || c == '.' || c == '-')) return false;
    return true;
}
