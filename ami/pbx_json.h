// The PBX's JSON texts (GetConfigJSON replies) made acceptable to a strict JSON reader.
#pragma once

#include <string>
#include <string_view>

// The PBX writes control characters and non-UTF-8 bytes raw inside its JSON texts;
// this escapes them (as \u00XX, reading such bytes as Latin-1) so a JSON reader
// accepts the text. Everything else is left as it is.
std::string strictJsonText(std::string_view text);
