// UTF-8 as outside text and the database's columns see it: which sequences are
// well formed, and how characters are counted and cut.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8Test, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    std::vector<Case> cases = {
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xE2\x82", false},          // cut off
        {"\x80", false},              // stray continuation
        {"\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
}

// A column's width counts characters: multi-byte ones count once, and a cut never
// splits one.
TEST(Utf8Test, CountsAndCutsWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t characters;
        std::string firstTwo;
    };
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"1", 1, "1"},
        {"awake", 5, "aw"},
        {"\xC3\xA9t\xC3\xA9", 3, "\xC3\xA9t"},                                    // "été"
        {"\xF0\x9F\x98\x80\xE2\x82\xAC!", 3, "\xF0\x9F\x98\x80\xE2\x82\xAC"},  // four and three bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8CharacterCount(c.text), c.characters) << c.text;
        EXPECT_EQ(utf8CharacterPrefix(c.text, 2), c.firstTwo) << c.text;
    }
}

}  // namespace
