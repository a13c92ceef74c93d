// The FastAGI wire: lines as the recorded Asterisk 22 sessions send them.
#include "callwake/agi_protocol.h"

#include <gtest/gtest.h>

namespace {

TEST(AgiProtocolTest, RecordedRepliesParse) {
    struct Case {
        const char* line;
        int code, result;
        bool hasData;
        const char* data;
    };
    // Text in brackets after the result is the data, and hasData tells "()", where it is present
    // but empty, from a reply without brackets. "endpos=2400" is not in brackets and so is not
    // data. Replies with a code other than 200 keep result 0.
    const Case cases[] = {
        {"200 result=0\n", 200, 0, false, ""},
        {"200 result=-1\n", 200, -1, false, ""},
        {"200 result=1 (PJSIP/1002/sip:1002@127.0.0.1:5420;ob)\n", 200, 1, true, "PJSIP/1002/sip:1002@127.0.0.1:5420;ob"},
        {"200 result=1 ()\n", 200, 1, true, ""},
        {"200 result=1 (with \"escaped\" quotes)\n", 200, 1, true, "with \"escaped\" quotes"},
        {"200 result=0 endpos=2400\n", 200, 0, false, ""},
        {"510 Invalid or unknown command\n", 510, 0, false, ""},
        {"511 Command Not Permitted on a dead channel or intercept routine\n", 511, 0, false, ""},
        {"520 End of proper usage.\n", 520, 0, false, ""},
    };
    for (const Case& c : cases) {
        auto reply = parseAgiReply(c.line);
        ASSERT_TRUE(reply) << c.line;
        EXPECT_EQ(reply->code, c.code) << c.line;
        EXPECT_EQ(reply->result, c.result) << c.line;
        EXPECT_EQ(reply->hasData, c.hasData) << c.line;
        EXPECT_EQ(reply->data, c.data) << c.line;
    }
    // These fail for different reasons: too short for a code, no digits, no space after the code,
    // or a result that is not a number.
    for (const char* notReply : {"HANGUP\n", "", "20", "abc result=1", "200x", "200 result=x"})
        EXPECT_FALSE(parseAgiReply(notReply)) << notReply;
    EXPECT_TRUE(isAgiHangupLine(agiLineText("HANGUP\n")));
    // The hyphen after 520 opens a usage text of several lines; "520 " with a space closes it and
    // parses as a reply.
    EXPECT_TRUE(isAgiUsageStart("520-Invalid command syntax.  Proper usage follows:"));
}

TEST(AgiProtocolTest, EnvironmentLinesAndWhatMayStandInACommand) {
    using Entry = std::pair<std::string, std::string>;
    EXPECT_EQ(parseAgiEnvironmentLine("agi_calleridname: Bob & Co\n"), Entry("agi_calleridname", "Bob & Co"));
    // A name without a value is still an entry, unlike a line without a colon.
    EXPECT_EQ(parseAgiEnvironmentLine("agi_accountcode: \n"), Entry("agi_accountcode", ""));
    EXPECT_EQ(parseAgiEnvironmentLine("agi_network_script: some/script.agi?who=1001&x=a b\n")->second,
              "some/script.agi?who=1001&x=a b");
    EXPECT_FALSE(parseAgiEnvironmentLine("no colon here"));

    // Comma, ampersand and "${" have a meaning of their own in a dialplan Dial.
    for (const char* exten : {"1005", "+4930123", "*97", "ext_1.a-b"}) EXPECT_TRUE(isDialableExtension(exten)) << exten;
    for (const char* exten : {"", "10 05", "1005,g", "1005&PJSIP/9", "${X}", "a\"b"})
        EXPECT_FALSE(isDialableExtension(exten)) << exten;
    // Several contacts joined by "&" are accepted here, though isDialableExtension refuses that
    // character.
    EXPECT_TRUE(isAgiSafeWord("PJSIP/1002/sip:1002@127.0.0.1:5420;ob&PJSIP/1002/sip:1002@10.0.0.2:5060"));
    for (const char* unsafe : {"PJSIP/1/sip:a b", "PJSIP/1,20,G(x)", "${SHELL(id)}", "x\"y"})
        EXPECT_FALSE(isAgiSafeWord(unsafe)) << unsafe;
}

}  // namespace
