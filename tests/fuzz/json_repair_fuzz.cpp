// The JSON rules (core/json.h) and the repair of the PBX's JSON (ami/pbx_json.h).
//  - The input as JSON text: what parses must encode without '<' '>' '&' and parse
//    back to the same value, and strict JSON passes the repair unchanged.
//  - The input's lines as values of a section the PBX renders (only '\' and '"'
//    escaped, everything else raw): after the repair it must parse, and every value
//    that was UTF-8 must come back exactly.
#include "ami/pbx_json.h"
#include "core/json.h"
#include "core/utf8.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <vector>

namespace {

void checkEncoding(const Json& value) {
    std::string compact = encodeJson(value);
    if (compact.find_first_of("<>&") != std::string::npos) std::abort();
    auto again = parseJson(compact);
    if (!again || *again != value) std::abort();
    (void)encodeJsonLine(value);
    (void)encodeJsonIndented(value, 2);
}

void checkRawInput(std::string_view text) {
    auto value = parseJson(text);
    auto ordered = parseOrderedJson(text);
    if (value.has_value() != ordered.has_value()) std::abort();
    std::string repaired = strictJsonText(text);
    if (value) {
        checkEncoding(*value);
        (void)encodeJson(*ordered);
        // nlohmann's reader takes a NUL byte for the end of the text and accepts
        // "{}\0anything"; what follows such a byte was never strict JSON.
        if (repaired != text && text.find('\0') == std::string_view::npos) std::abort();
    }
    (void)parseJson(repaired);
    (void)escapeHtmlCharacters(text);
}

// How the PBX writes a text value: only backslash and double quote escaped.
std::string pbxQuoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

void checkPbxRendering(std::string_view text) {
    std::vector<std::string_view> values;
    while (!text.empty()) values.push_back(takeLine(text));
    std::string rendered = "{\"1001\":{";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) rendered += ",";
        rendered += "\"k" + std::to_string(i) + "\":" + pbxQuoted(values[i]);
    }
    rendered += "}}";

    auto parsed = parseJson(strictJsonText(rendered));
    if (!parsed) std::abort();
    const Json& section = (*parsed)["1001"];
    for (size_t i = 0; i < values.size(); ++i) {
        const Json& got = section.at("k" + std::to_string(i));
        if (!got.is_string()) std::abort();
        if (validUtf8(values[i]) && got.get<std::string>() != values[i]) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = asText(data, size);
    checkRawInput(text);
    checkPbxRendering(text);
    return 0;
}
