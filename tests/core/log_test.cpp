// Trace lines: control bytes in traced values are escaped so a value cannot forge a line
// or drive the terminal, the colours the trace adds itself stay, and a trace text handed
// over as a function is only built when its level is on.
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace {

// The level and the style outlive a test, so the fixture puts them back: the level to what it was
// before, the style always to Plain.
class LogTest : public testing::Test {
protected:
    void SetUp() override { saved = currentLogLevel; }
    void TearDown() override {
        currentLogLevel = saved;
        setLogStyle(LogStyle::Plain);
    }
    int saved = 4;
};

TEST_F(LogTest, ControlBytesInValuesAreEscaped) {
    struct Case {
        std::string text, escaped;
    };
    // The NUL case gives its length, 12, because construction from the bare literal would stop at
    // the NUL. The C1 literal is split after \x9b, or the hex escape would swallow the digits of
    // "31m". U+009B and U+0085 are control characters and get escaped; U+00A0 lies just past that
    // range and stays.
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
    // The line feed inside the message is escaped while the colour codes around it stay raw. The
    // colour reset comes after the message's line feed, so it stands on a line of its own in the
    // expected text.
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
    // The function itself is passed, not its result: with the level at INFO the DEBUG call must
    // leave the counter alone, and only the next call raises it to 1.
    Log(DEBUG, "skipped", costly);
    Log(INFO, "shown", costly);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(out, "INFO: shown costly\n");
    EXPECT_FALSE(logOn(DEBUG));
    EXPECT_TRUE(logOn(ERROR));
    // A message is on when its level is not below the current one; 4 lies above ERROR, so even
    // errors are off.
    currentLogLevel = 4;
    EXPECT_FALSE(logOn(ERROR));
}

TEST_F(LogTest, JournalStyleStartsEachLineWithItsPriorityAndDropsColours) {
    currentLogLevel = DEBUG;
    setLogStyle(LogStyle::Journal);
    // Both streams are captured because writeStderrLine goes to standard error and all the other
    // calls to standard output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Log(DEBUG, "d");
    Log(INFO, "i");
    Log(WARN, "w", 3);
    Log(ERROR, "e");
    // Only the colours logRed adds itself are dropped; an escape byte in the message is still
    // escaped. Coloured lines carry priority 7, the same as DEBUG.
    logRed("FAILED x\x1b[0m");
    logGreen("ok");
    writeStdoutLine("notice");
    writeStderrLine("failure");
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "<7>DEBUG: d\n<6>INFO: i\n<4>WARN: w 3\n<3>ERROR: e\n"
              "<7>FAILED x\\x1b[0m\n<7>ok\n<5>notice\n");
    EXPECT_EQ(err, "<3>failure\n");
}

TEST_F(LogTest, StyleSettingAndTheJournalStream) {
    struct stat out {};
    ASSERT_EQ(fstat(STDOUT_FILENO, &out), 0);
    // JOURNAL_STREAM holds the device and inode numbers of the journal's stream as "device:inode".
    // Taking them from the real standard output gives a value that is sure to match.
    const std::string ours = std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino);
    struct Case {
        const char* style;   // nullptr: unset
        const char* stream;  // JOURNAL_STREAM, nullptr: unset
        std::optional<LogStyle> expected;  // nothing: an error
    };
    const Case cases[] = {
        {nullptr, nullptr, LogStyle::Plain},
        {"auto", ours.c_str(), LogStyle::Journal},
        {nullptr, ours.c_str(), LogStyle::Journal},
        {nullptr, "1:2", LogStyle::Plain},  // inherited, but standard output goes elsewhere
        {"plain", ours.c_str(), LogStyle::Plain},
        {"JOURNAL", nullptr, LogStyle::Journal},
        {"syslog", nullptr, std::nullopt},
    };
    // Each case sets or unsets both variables, so nothing carries over from the case before or
    // from the environment the test was started in.
    for (const Case& c : cases) {
        if (c.style) setenv("TANDREL_LOG_STYLE", c.style, 1);
        else unsetenv("TANDREL_LOG_STYLE");
        if (c.stream) setenv("JOURNAL_STREAM", c.stream, 1);
        else unsetenv("JOURNAL_STREAM");
        auto style = logStyleFromEnvironment();
        EXPECT_EQ(style.has_value(), c.expected.has_value()) << (c.style ? c.style : "-");
        if (style && c.expected) EXPECT_EQ(*style, *c.expected) << (c.style ? c.style : "-") << " " << (c.stream ? c.stream : "-");
        // The error has to name the rejected value.
        if (!style) EXPECT_NE(style.error().message.find("syslog"), std::string::npos);
    }
    unsetenv("TANDREL_LOG_STYLE");
    unsetenv("JOURNAL_STREAM");
}

}  // namespace
