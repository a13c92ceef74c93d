// Reading the extension pages' form fields: yes/no switches, extension numbers, and
// the values that go into the import template's cells.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// "1", "on", "yes", "true" give "yes"; "0", "no", "off", "false" give "no" (blanks
// around and case ignored); anything else gives "yes" when the default is "yes" (any
// case), else "no".
std::string toYesNo(std::string_view value, std::string_view fallback);

// A number of decimal digits only (no sign, no blanks) that fits a long long.
std::optional<long long> parseDecimal(std::string_view text);

// An extension number as the PBX tools may be given it: one to eight decimal digits.
bool validExtensionNumber(std::string_view text);

// The import template's placeholders are replaced one after another, each in the
// text the earlier ones left, so a value holding a later placeholder would be
// rewritten in the PBX (a display name holding x3 would show the SIP secret). The
// first later placeholder that the value holds, or nothing. `token` is the value's own
// placeholder ("x2" for the display name, "x3" the secret, "x4" the e-mail).
std::optional<std::string> laterPlaceholderIn(std::string_view value, std::string_view token);
