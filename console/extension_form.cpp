/*
 * Turns the text of form fields into checked values without touching a request or shared state; a
 * refusal is an empty result or false, and the caller words the error.
 */
#include "console/extension_form.h"

#include "core/text.h"
#include "pkg/addexts/addexts.h"

#include <charconv>

std::string toYesNo(std::string_view value, std::string_view fallback) {
    std::string v = lowerAscii(std::string(trimAsciiSpace(value)));
    if (v == "1" || v == "on" || v == "yes" || v == "true") return "yes";
    if (v == "0" || v == "no" || v == "off" || v == "false") return "no";
    return lowerAscii(std::string(fallback)) == "yes" ? "yes" : "no";
}

std::optional<long long> parseDecimal(std::string_view text) {
    // from_chars alone would accept a minus sign and stop quietly at the first other character. A
    // number above 9223372036854775807 passes this test and is refused by the error code below.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool validExtensionNumber(std::string_view text) {
    return !text.empty() && text.size() <= 8 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> laterPlaceholderIn(std::string_view value, std::string_view token) {
    bool later = false;
    for (std::string_view placeholder : addexts::rowTokens) {
        // The flag is set only after this test, so the value's own token never counts: with token
        // x2, the value "box3" gives x3.
        if (later && value.find(placeholder) != std::string_view::npos) return std::string(placeholder);
        if (placeholder == token) later = true;
    }
    return std::nullopt;
}
