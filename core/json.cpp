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

std::optional<Json> parseJson(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<OrderedJson> parseOrderedJson(std::string_view text) {
    OrderedJson value = OrderedJson::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}
