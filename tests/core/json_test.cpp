#include "core/json.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

TEST(Json, TablesSortKeysAndRecordsKeepFieldOrder) {
    Json table = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
    EXPECT_EQ(encodeJson(table), R"({"B":"0","a":"1","b":"2"})");
    OrderedJson record;
    record["z"] = 1;
    record["a"] = 2;
    EXPECT_EQ(encodeJson(record), R"({"z":1,"a":2})");
}

TEST(Json, EscapesHtmlCharactersInKeysAndValues) {
    Json value = {{"<k>", "a&b <c>"}};
    EXPECT_EQ(encodeJson(value), R"({"\u003ck\u003e":"a\u0026b \u003cc\u003e"})");
    // At either end, side by side, none at all.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"plain", "plain"}, {"<", "\\u003c"}, {"&&", "\\u0026\\u0026"},
        {"<a>", "\\u003ca\\u003e"}, {"x><&y", "x\\u003e\\u003c\\u0026y"}};
    for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeHtmlCharacters(text), escaped) << text;
}

TEST(Json, ReplyLineEndsWithLineFeedAndSnapshotDoesNot) {
    Json value = {{"statusCode", 200}};
    EXPECT_EQ(encodeJsonLine(value), "{\"statusCode\":200}\n");
    EXPECT_EQ(encodeJson(value), "{\"statusCode\":200}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
    Json value = std::string("a\xff");
    EXPECT_EQ(encodeJson(value), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, ParseRejectsInvalidText) {
    EXPECT_FALSE(parseJson("{not json"));
    EXPECT_TRUE(parseJson("[1,2]"));
}

// Copying or dumping a parsed value recurses once per level: nesting from outside is
// capped at parse time so that no trace or reply can overflow the stack.
TEST(Json, ParseRefusesNestingBeyondTheLimit) {
    auto nested = [](std::size_t levels, const std::string& open, const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += open;
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    EXPECT_TRUE(parseJson(nested(jsonDepthLimit, "[", "]")));
    EXPECT_TRUE(parseOrderedJson(nested(jsonDepthLimit, "[", "]")));
    EXPECT_FALSE(parseJson(nested(jsonDepthLimit + 1, "[", "]")));
    EXPECT_FALSE(parseOrderedJson(nested(jsonDepthLimit + 1, "{\"a\":", "}")));
    // A bomb far beyond any stack: refused, not parsed.
    EXPECT_FALSE(parseJson(R"({"device_token":"x","a":)" + nested(300000, "[", "]") + "}"));
    // Brackets inside strings, escaped quotes included, do not count.
    std::string deepInString = "\"" + nested(1000, "[", "]") + "\\\"" + nested(1000, "{", "}") + "\"";
    EXPECT_TRUE(parseJson(deepInString));
}

// The parser stops at a NUL byte after a complete value; what follows must not be
// ignored silently.
TEST(Json, ParseRefusesTextWithANulByte) {
    using namespace std::string_literals;
    for (const std::string& text : {"{\"a\":1}\0junk\"\xff"s, "[1,2]\0]]]"s, "\"a\0b\""s, "2\0"s}) {
        EXPECT_FALSE(parseJson(text)) << text.size();
        EXPECT_FALSE(parseOrderedJson(text)) << text.size();
    }
}
