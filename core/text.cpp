// Small text helpers; see core/text.h.
#include "core/text.h"

namespace {
// Bytes outside A to Z come back unchanged, so the bytes of multi-byte UTF-8 characters survive
// the folding.
char lowerAsciiChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::vector<std::string> splitOn(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            // After a trailing separator start equals text.size(), which substr still allows, so
            // "a," ends with an empty piece.
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string_view trimAsciiSpace(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // The last search cannot fail, since a character that is not white space was found above. For
    // "  ab " first is 2 and the last is 3, giving length 2.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = lowerAsciiChar(text[0]);
    return text;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) c = lowerAsciiChar(c);
    return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAsciiChar(a[i]) != lowerAsciiChar(b[i])) return false;
    return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    // An empty prefix matches every text.
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}
