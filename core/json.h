// The system's JSON rules in one place: keys of tables in ascending byte order
// (nlohmann::json keeps objects sorted), records in field order (ordered_json),
// '<' '>' '&' written as \u003c \u003e \u0026, and invalid UTF-8 replaced rather
// than thrown on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

using Json = nlohmann::json;             // tables: keys sorted
using OrderedJson = nlohmann::ordered_json;  // records: keys in field order

// Compact text, no trailing newline (snapshot files, request bodies).
std::string encodeJson(const Json& value);
std::string encodeJson(const OrderedJson& value);
// Compact text ending with a line feed (API replies).
std::string encodeJsonLine(const Json& value);
std::string encodeJsonLine(const OrderedJson& value);
// Indented by the given number of spaces per level.
std::string encodeJsonIndented(const OrderedJson& value, int indent);
std::string encodeJsonIndented(const Json& value, int indent);

// Deepest nesting of objects and arrays accepted from outside. Copying, dumping and
// comparing a parsed value recurse once per level, so a deeper document (a few
// hundred thousand levels fit in one WebSocket message) would overflow the stack.
// Everything the system reads nests a few levels at most.
constexpr std::size_t jsonDepthLimit = 64;

// True when no object or array in the text nests deeper than `limit`. Only brackets
// outside strings count; the text need not be valid JSON.
bool jsonDepthWithin(std::string_view text, std::size_t limit = jsonDepthLimit);

// Parses text, returning nothing when it is not valid JSON, holds a NUL byte or nests
// deeper than jsonDepthLimit.
std::optional<Json> parseJson(std::string_view text);
std::optional<OrderedJson> parseOrderedJson(std::string_view text);

// Replaces '<', '>' and '&' in already encoded JSON text by their \u escapes.
std::string escapeHtmlCharacters(std::string_view encoded);

// ---- Members of a request object (a member of another JSON kind counts as absent) ----

// The member's text when it is a JSON string.
std::optional<std::string> jsonTextMember(const Json& object, std::string_view key);
// The member's value when it is a JSON boolean.
std::optional<bool> jsonBoolMember(const Json& object, std::string_view key);
// The member when it is a JSON number, truncated toward zero and clamped to the 64-bit
// range (requests carry numbers as doubles).
std::optional<long long> jsonWholeNumberMember(const Json& object, std::string_view key);
