// The shared text helpers: a table of cases each, the edges where hand-made copies
// used to differ (empty pieces, empty text, non-ASCII bytes).
#include "core/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(Text, SplitKeepsEmptyPieces) {
    struct Case {
        std::string_view text;
        char separator;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", ',', {""}},
        {"alice", ',', {"alice"}},
        {"alice,bob", ',', {"alice", "bob"}},
        {"a,,b,", ',', {"a", "", "b", ""}},
        {"key iv", ' ', {"key", "iv"}},
        {" key  iv", ' ', {"", "key", "", "iv"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitOn(c.text, c.separator), c.pieces) << c.text;
}

TEST(Text, TrimTakesAsciiSpaceFromBothEnds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},       {" \t\r\n\v\f", ""}, {" 201 ", "201"}, {"200\r", "200"},
        {"a b", "a b"}, {"\xC2\xA0x", "\xC2\xA0x"},  // a no-break space is not ASCII space
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimAsciiSpace(text), trimmed) << text;
}

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(lowerFirst(""), "");
    EXPECT_EQ(lowerFirst("No such file or directory"), "no such file or directory");
    EXPECT_EQ(lowerFirst("already"), "already");
    EXPECT_EQ(lowerAscii("DeBuG"), "debug");
    EXPECT_EQ(lowerAscii("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // only the T changes
}

TEST(Text, ComparisonsIgnoreAsciiCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"ActionID", "actionid", true},
        {"Content-Length", "CONTENT-LENGTH", true},
        {"Response", "Respons", false},
        {"a", "b", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, compared as bytes
        {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
    };
    for (const Case& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;

    EXPECT_TRUE(startsWithIgnoreCase("Bearer token", "bearer "));
    EXPECT_TRUE(startsWithIgnoreCase("x", ""));
    EXPECT_FALSE(startsWithIgnoreCase("Be", "bearer"));
}

}  // namespace
