// UTF-8 checks shared by the readers of outside text (WebSocket text messages, the
// PBX's JSON), and the character counts of the database's text columns.
#pragma once

#include <cstddef>
#include <string_view>

// Length of the UTF-8 sequence starting at text[i] (1 to 4), or 0 when no valid
// sequence starts there: a stray continuation byte, a cut-off sequence, an overlong
// form, a surrogate or a code point above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// Whether the whole text is valid UTF-8.
bool validUtf8(std::string_view text);

// The text cut to at most maxBytes, never inside a character (continuation bytes at
// the cut are dropped with the character they belong to).
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// How many characters the text holds as a text column counts them: every byte that is
// not a continuation byte starts one, so for valid UTF-8 it is the number of code
// points.
std::size_t utf8CharacterCount(std::string_view text);

// The longest start of the text with at most maxCharacters characters (counted as
// above), cut between characters.
std::string_view utf8CharacterPrefix(std::string_view text, std::size_t maxCharacters);
