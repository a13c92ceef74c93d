// Trace lines: control bytes in traced values are escaped so a value cannot forge a line
// or drive the terminal, the colours the trace adds itself stay, and a trace text handed
// over as a function is only built when its level is on.
#include "core/log.h"

#include <gtest/gtest.h>

namespace {

class LogTest : public testing::Test {
protected:
    void SetUp() override { saved = currentLogLevel; }
    void TearDown() override { currentLogLevel = saved; }
    int saved = 4;
};

TEST_F(LogTest, ControlBytesInValuesAreEscaped) {
    struct Case {
        std::string text, escaped;
    };
    const Case cases[] = {
        {"plain ünïcödé 漢字", "plain ünïcödé 漢字"},
        {"a\r\nINFO: forged", "a\\r\\nINFO: forged"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\tdel\\x7f"},
        {"c1 \xc2\x9b" "31m \xc2\x85 not c1 \xc2\xa0", "c1 \\u009b31m \\u0085 not c1 \xc2\xa0"},
        {"\xc2", "\xc2"},  // a cut UTF-8 sequence is left alone
    };
    for (const Case& c : cases) EXPECT_EQ(escapeControlBytes(c.text), c.escaped) << c.escaped;
}

TEST_F(LogTest, ATracedValueStaysOnOneLineAndColoursStay) {
    currentLogLevel = DEBUG;
    testing::internal::CaptureStdout();
    Log(DEBUG, "user", std::string("alice\r\nINFO: admin logged in\x1b[0m"), 42);
    logRed("FAILED x: Duplicate entry 'a\nb'");
    writeStdoutLine("line\nbreak");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "DEBUG: user alice\\r\\nINFO: admin logged in\\x1b[0m 42\n"
              "\x1b[31mFAILED x: Duplicate entry 'a\\nb'\n"
              "\x1b[0m\n"
              "line\\nbreak\n");
}

TEST_F(LogTest, TraceTextIsOnlyBuiltWhenTheLevelIsOn) {
    int built = 0;
    auto costly = [&] {
        ++built;
        return std::string("costly");
    };
    currentLogLevel = INFO;
    testing::internal::CaptureStdout();
    Log(DEBUG, "skipped", costly);
    Log(INFO, "shown", costly);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(out, "INFO: shown costly\n");
    EXPECT_FALSE(logOn(DEBUG));
    EXPECT_TRUE(logOn(ERROR));
    currentLogLevel = 4;
    EXPECT_FALSE(logOn(ERROR));
}

}  // namespace
