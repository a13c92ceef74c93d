#include "core/json.h"

namespace {
template <class J>
std::string dump(const J& value, int indent) {
    return escapeHtmlCharacters(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}
}  // namespace

std::string escapeHtmlCharacters(std::string_view encoded) {
    // These characters only ever occur inside JSON strings, so a plain replace is exact.
    std::string out;
    out.reserve(encoded.size());
    for (char c : encoded) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out.push_back(c);
        }
    }
    return out;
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
                if (++depth > limit) return false;
                break;
            case '}':
            case ']':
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
