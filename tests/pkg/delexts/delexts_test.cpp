// Removal with the real PHP interpreter running the generated helper against a
// stand-in of the PBX framework, and a stand-in fwconsole for the reload.
#include "pkg/delexts/delexts.h"
#include "tests/pkg/standin_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;

// Exercises removal by running the generated PHP helper for each extension against a file-based
// framework, followed by one reload through the scripted tool. Devices and users are plain files
// under the configuration directory, so a test creates them first, calls Delete and then looks at
// which files are left. The outcome carries a result per extension as well as an overall error,
// and the tests check both. The reload is expected only when no deletion failed.
class DelextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A quote in the path: the helper must still name the file exactly.
        conf = dir.write("pbx's conf/freepbx.conf", standinFreepbxConf);
        fwconsole = dir.write("bin/fwconsole", standinFwconsole, 0755);
        std::filesystem::create_directories(dir / "tmp");
    }
    std::string pbx(const std::string& name) const { return dir / ("pbx's conf/" + name); }
    void addDevice(const std::string& ext) { addStandinDevice(dir, "pbx's conf", ext); }
    delexts::Options options() {
        // PHPPath is not set here, so the default interpreter is used. FwconsoleArgs come before
        // the reload command, which gives "--quiet reload".
        return {.ConfPath = conf, .Reload = true, .Logger = [this](std::string_view line) { log += std::string(line) + "\n"; },
                .PerCallTimeout = 10s, .TempDir = dir / "tmp", .FwconsolePath = fwconsole,
                .FwconsoleArgs = {"--quiet"}, .ReloadTimeout = 10s};
    }
    // The directory is used for nothing but helpers, so any entry in it is a helper that was not
    // removed.
    bool helperLeft() const { return !std::filesystem::is_empty(dir / "tmp"); }
    std::string reloads() const { return dir.read("bin/calls.log"); }

    ScratchDir dir;
    std::string conf, fwconsole, log;
};

}  // namespace

TEST_F(DelextsTest, FoundUserOnlyAndNotFoundThenOneReload) {
    addDevice("1001");
    // A user without a device, which must be reported differently from 1001, which has both. 1003
    // has neither, and not being found is no error.
    dir.write("pbx's conf/users/1002", "");
    auto outcome = delexts::Delete({}, {"1001", "1002", "1003"}, options());
    ASSERT_FALSE(outcome.Err) << outcome.Err->message;
    ASSERT_EQ(outcome.Results.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"1001", "OK: device+user deleted"}, {"1002", "OK: user deleted"}, {"1003", "NF: not found"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outcome.Results[i].Ext, expected[i].first);
        EXPECT_EQ(outcome.Results[i].Output, expected[i].second);
        EXPECT_FALSE(outcome.Results[i].Err);
    }
    EXPECT_FALSE(std::filesystem::exists(pbx("devices/1001")));
    EXPECT_FALSE(std::filesystem::exists(pbx("users/1001")));
    EXPECT_FALSE(std::filesystem::exists(pbx("users/1002")));
    // A single block in the record proves one reload for all three extensions, run in the caller's
    // working directory.
    EXPECT_EQ(reloads(), "cwd=" + std::filesystem::current_path().string() + "\narg=--quiet\narg=reload\n--\n");
    EXPECT_NE(log.find("ext 1001: OK: device+user deleted\n"), std::string::npos);
    EXPECT_NE(log.find("→ Running: " + fwconsole + " --quiet reload"), std::string::npos);
    EXPECT_NE(log.find("fwconsole output:\ndone"), std::string::npos);

    // The helper: private, under an unpredictable fpbx-extdel-*.php name, gone afterwards.
    std::string helpers = dir.read("pbx's conf/helpers.log");
    // Each helper run adds a line with its path and octal mode; the first is enough to check the
    // name and the 600 permissions.
    std::string first = helpers.substr(0, helpers.find('\n'));
    EXPECT_TRUE(first.starts_with(dir / "tmp/fpbx-extdel-")) << first;
    EXPECT_TRUE(first.ends_with(".php 600")) << first;
    EXPECT_FALSE(helperLeft());
}

TEST_F(DelextsTest, OneFailureOfThreeKeepsEveryResultInOrderAndSkipsTheReload) {
    addDevice("1001");
    addDevice("1002");
    auto opts = options();
    // The three helpers may finish in any order, but results must follow the order of the input.
    opts.Parallel = 3;
    auto outcome = delexts::Delete({}, {"1001", "666", "1002"}, opts);
    ASSERT_TRUE(outcome.Err);
    EXPECT_EQ(outcome.Err->message, "1/3 deletions failed");
    ASSERT_EQ(outcome.Results.size(), 3u);
    EXPECT_EQ(outcome.Results[0].Ext, "1001");
    EXPECT_EQ(outcome.Results[1].Ext, "666");
    EXPECT_EQ(outcome.Results[2].Ext, "1002");
    EXPECT_FALSE(outcome.Results[0].Err);
    ASSERT_TRUE(outcome.Results[1].Err);
    EXPECT_EQ(outcome.Results[1].Err->message, "exit status 1");
    // The framework writes this text to standard error, so the captured output includes that
    // stream, with the final newline trimmed.
    EXPECT_EQ(outcome.Results[1].Output, "framework exploded");
    EXPECT_EQ(outcome.Results[2].Output, "OK: device+user deleted");
    EXPECT_FALSE(dir.exists("bin/calls.log"));
    EXPECT_NE(log.find("ext 666: ERROR: exit status 1\nOutput: framework exploded\n"), std::string::npos);
    EXPECT_FALSE(helperLeft());
}

TEST_F(DelextsTest, NumbersAreArgumentsNeverCode) {
    const std::string marker = dir / "pwned";
    // Each string would create the marker file if it were run by a shell or, like the fourth,
    // pasted into a quoted PHP string. As a plain argument it is just an unknown extension.
    const std::vector<std::string> hostile = {
        "1001; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
        "'); touch('" + marker + "'); //", "1001 && touch " + marker};
    auto outcome = delexts::Delete({}, hostile, options());
    ASSERT_FALSE(outcome.Err) << outcome.Err->message;
    ASSERT_EQ(outcome.Results.size(), hostile.size());
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        EXPECT_EQ(outcome.Results[i].Ext, hostile[i]);
        EXPECT_EQ(outcome.Results[i].Output, "NF: not found");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(DelextsTest, HungHelperIsKilledAtItsLimitAndRecordedAsFailed) {
    auto opts = options();
    // The limit applies to each call, so 777, which sleeps for 600 seconds, is cut off while 1003
    // still gets its normal answer.
    opts.PerCallTimeout = 400ms;
    auto begin = std::chrono::steady_clock::now();
    auto outcome = delexts::Delete({}, {"777", "1003"}, opts);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
    ASSERT_TRUE(outcome.Err);
    EXPECT_EQ(outcome.Err->message, "1/2 deletions failed");
    ASSERT_TRUE(outcome.Results[0].Err);
    EXPECT_EQ(outcome.Results[0].Err->message, "timed out after 400ms");
    EXPECT_EQ(outcome.Results[1].Output, "NF: not found");
    EXPECT_FALSE(dir.exists("bin/calls.log"));
    EXPECT_FALSE(helperLeft());
}

TEST_F(DelextsTest, ReloadFailuresAreReturnedAfterTheDeletions) {
    addDevice("1001");
    dir.write("bin/mode", "fail-reload");
    auto failed = delexts::Delete({}, {"1001"}, options());
    ASSERT_TRUE(failed.Err);
    // The reload error carries the tool's output after the exit status. The deletions are done by
    // then, so their results are still returned.
    EXPECT_EQ(failed.Err->message, "fwconsole reload: exit status 1: reload went wrong");
    ASSERT_EQ(failed.Results.size(), 1u);
    EXPECT_EQ(failed.Results[0].Output, "OK: device+user deleted");

    dir.write("bin/mode", "hang");
    auto opts = options();
    opts.ReloadTimeout = 300ms;
    // The first run already removed 1001, so it is now not found; that is no failure, and the
    // reload still starts and hangs.
    auto hung = delexts::Delete({}, {"1001"}, opts);
    ASSERT_TRUE(hung.Err);
    EXPECT_EQ(hung.Err->message, "fwconsole reload: fwconsole reload timed out after 300ms");
    EXPECT_FALSE(helperLeft());
}

TEST_F(DelextsTest, NothingRunsWithoutExtensionsOrAHelperFile) {
    auto none = delexts::Delete({}, {}, options());
    ASSERT_TRUE(none.Err);
    EXPECT_EQ(none.Err->message, "no extensions provided");
    EXPECT_TRUE(none.Results.empty());

    auto opts = options();
    // The directory is not created on demand, so writing the helper fails before any extension is
    // tried and there are no results.
    opts.TempDir = dir / "missing";
    auto unwritable = delexts::Delete({}, {"1001"}, opts);
    ASSERT_TRUE(unwritable.Err);
    EXPECT_TRUE(unwritable.Err->message.starts_with("write helper: open " + dir / "missing/fpbx-extdel-"))
        << unwritable.Err->message;
    EXPECT_TRUE(unwritable.Results.empty());

    opts = options();
    // The helper is written here, but the interpreter cannot start. That counts as a failed
    // deletion of the extension, and the helper is still removed.
    opts.PHPPath = dir / "bin/no-php";
    auto noPhp = delexts::Delete({}, {"1001"}, opts);
    ASSERT_TRUE(noPhp.Err);
    EXPECT_EQ(noPhp.Err->message, "1/1 deletions failed");
    EXPECT_EQ(noPhp.Results[0].Err->message, "start " + dir / "bin/no-php" + ": no such file or directory");
    EXPECT_FALSE(helperLeft());
}
