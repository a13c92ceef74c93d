/*
 * Copies the text byte by byte while tracking whether it is inside a JSON string, and rewrites
 * bytes only there.
 */
#include "ami/pbx_json.h"

#include "core/utf8.h"

#include <cstdio>

std::string strictJsonText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!inString) {
            if (c == '"') inString = true;
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (escaped) {
            escaped = false;
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
        if (c < 0x20 || c >= 0x80) {
            size_t length = c >= 0x80 ? utf8SequenceLength(text, i) : 0;
            if (length > 0) {
                out.append(text.substr(i, length));
                i += length - 1;
                continue;
            }
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}
