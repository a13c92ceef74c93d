// Small text helpers shared by every layer: splitting on a separator, ASCII case
// folding and comparison. ASCII only on purpose: the texts they see (header names,
// option values, error messages) are ASCII, and the C library's case mapping would
// follow the process locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The pieces between separators, empty ones included: "a,,b" gives "a", "", "b" and
// "" gives one empty piece, so the number of pieces is always separators + 1.
std::vector<std::string> splitOn(std::string_view text, char separator);

// The text without the ASCII white space (blank, tab, line feed, carriage return,
// vertical tab, form feed) at either end.
std::string_view trimAsciiSpace(std::string_view text);

// The text with its first character in lower case: "No such file" -> "no such file",
// for system messages placed after a colon.
std::string lowerFirst(std::string text);
// The text with every ASCII letter in lower case.
std::string lowerAscii(std::string text);

// Equality and prefix tests that ignore the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
