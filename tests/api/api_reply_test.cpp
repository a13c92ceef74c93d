// The reply encoder: top-level keys in ascending order whatever order they were set in,
// records inside keeping theirs, '<' '>' '&' escaped everywhere, a line feed at the end.
#include "api/api_reply.h"

#include <gtest/gtest.h>

namespace {

TEST(ApiReply, KeysSortedRecordsKeptEscapedAndEndedByALineFeed) {
    ApiReply reply = apiStatus(200);
    reply["total"] = 3;
    reply["data"] = OrderedJson::array({OrderedJson{{"z", "<b>"}, {"a", "&"}}, 1, "x"});
    reply["<key>"] = OrderedJson::object();
    struct Case {
        ApiReply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {reply,
         "{\"\\u003ckey\\u003e\":{},\"data\":[{\"z\":\"\\u003cb\\u003e\",\"a\":\"\\u0026\"},1,\"x\"],\"statusCode\":200,"
         "\"total\":3}\n"},
        {ApiReply::object(), "{}\n"},
        {apiError(500, "bad \"input\""), "{\"error\":\"bad \\\"input\\\"\",\"statusCode\":500}\n"},
        {OrderedJson("a text reply"), "\"a text reply\"\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(encodeApiReply(c.reply), c.text);
}

}  // namespace
