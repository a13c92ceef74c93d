#include "core/json.h"

#include <gtest/gtest.h>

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
