/*
 * Turns JSON values into text and text back into values. Encoding goes through dump, which has the
 * library write the text and then escapes three HTML characters in the result. Parsing scans the
 * raw text first and hands it to the library only when that scan passes; refused text gives an
 * empty optional, not an exception. The member readers share one lookup and differ in the kind of
 * value they accept. No state is kept between calls.
 */
#include "core/json.h"

#include <cmath>
#include <limits>

namespace {
template <class J>
std::string dump(const J& value, int indent) {
    std::string encoded = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    if (encoded.find_first_of("<>&") == std::string::npos) return encoded;  // the common case: nothing to copy
    return escapeHtmlCharacters(encoded);
}
}  // namespace

std::string escapeHtmlCharacters(std::string_view encoded) {
    // These characters only ever occur inside JSON strings, so a plain replace is exact.
    std::string out;
    // Each replacement grows one byte to six, so the spare eighth covers a few: 80 bytes reserve
    // 90, enough for two.
    out.reserve(encoded.size() + encoded.size() / 8);
    for (std::size_t from = 0;;) {
        std::size_t at = encoded.find_first_of("<>&", from);
        // The last round appends the rest of the text. For "a<b" the rounds append "a", then the
        // escape, then "b".
        out.append(encoded.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        out += encoded[at] == '<' ? "\\u003c" : encoded[at] == '>' ? "\\u003e" : "\\u0026";
        from = at + 1;
    }
}

std::string encodeJson(const Json& value) { return dump(value, -1); }
std::string encodeJson(const OrderedJson& value) { return dump(value, -1); }
std::string encodeJsonLine(const Json& value) { return dump(value, -1) + "\n"; }
std::string encodeJsonLine(const OrderedJson& value) { return dump(value, -1) + "\n"; }
std::string encodeJsonIndented(const OrderedJson& value, int indent) { return dump(value, indent); }
std::string encodeJsonIndented(const Json& value, int indent) { return dump(value, indent); }

bool jsonDepthWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '{':
            case '[':
                // Counting before comparing lets the limit itself pass: with a limit of 2, "[[1]]"
                // is accepted and the third bracket of "[[[" is refused.
                if (++depth > limit) return false;
                break;
            case '}':
            case ']':
                // A stray closing bracket must not wrap the unsigned depth around; the parser
                // rejects such text later.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

namespace {
// The parser takes a NUL byte for the end of the text and would accept `{"a":1}\0junk`;
// JSON has no place for a raw NUL, so text holding one is refused.
bool parsable(std::string_view text) { return jsonDepthWithin(text) && text.find('\0') == std::string_view::npos; }
}  // namespace

std::optional<Json> parseJson(std::string_view text) {
    if (!parsable(text)) return std::nullopt;
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text) {
    if (!parsable(text)) return std::nullopt;
    OrderedJson value = OrderedJson::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

namespace {
// The pointer refers into `object`, so it is good only while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> jsonTextMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> jsonBoolMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<long long> jsonWholeNumberMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    // Integers stay out of the double path, which would round values above 2^53.
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            auto u = value->get<unsigned long long>();
            return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                       ? std::numeric_limits<long long>::max()
                       : static_cast<long long>(u);
        }
        return value->get<long long>();
    }
    // Truncation drops the fraction toward zero, so -2.7 gives -2. Integers too large for 64 bits
    // also arrive here, since the parser stores them as doubles.
    double whole = std::trunc(value->get<double>());
    if (std::isnan(whole)) return 0;
    constexpr double limit = 9.2e18;  // below 2^63, so the cast is defined
    if (whole >= limit) return std::numeric_limits<long long>::max();
    if (whole <= -limit) return std::numeric_limits<long long>::min();
    return static_cast<long long>(whole);
}
