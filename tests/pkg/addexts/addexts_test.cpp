// Bulk generation against the stand-in fwconsole, which records how it was run and
// can fail or hang.
#include "pkg/addexts/addexts.h"
#include "pkg/addexts/csv.h"
#include "tests/pkg/standin_tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Drives extension generation from a CSV template to the import and reload commands, with a
// scripted tool in place of the real one. Each test takes the full set of options from the fixture
// or builds its own, calls GenerateRange or Generate, and then compares the returned records, the
// written CSV, the log and the tool's own record of its runs. The scripted tool keeps its state in
// files beside itself, so the tests steer it through a mode file and read back what it saw.
constexpr const char* headerLine = "Extension,Name,Secret,Email,Media,WebRTC,Direct\n";

// Every test gets a new scratch directory, so call records, modes and output files never carry
// over from one test to the next. Within a test they do add up.
class AddextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The script must be executable, and it finds its mode file and writes its records in its
        // own directory, here bin.
        fwconsole = dir.write("bin/fwconsole", standinFwconsole, 0755);
        // Row one is the header that is copied out, row two the base row whose tokens x1 to x7 are
        // filled in. The third row is there to show that further template rows do not reach the
        // output.
        tpl = dir.write("csv/tpl.csv", std::string(headerLine) + "x1,x2,x3,x4,x5,x6,x7\nignored,row\n");
    }
    // A complete run with import and reload switched on; tests change single fields from here. The
    // logger captures the fixture, so the options must not outlive the test.
    addexts::OptionsRange range(long long start, long long end) {
        return {.TemplatePath = tpl, .OutPath = dir / "out/sub/bulk_import.csv", .Start = start, .End = end,
                .NamePattern = "User {ext}", .EmailPattern = "u{ext}@example.com", .MediaEncryption = "dtls",
                .DirectMedia = "no", .WebRtc = "yes", .FwconsolePath = fwconsole, .DoImport = true,
                .DoReload = true, .Timeout = 5s, .Logger = [this](std::string_view line) { log += std::string(line) + "\n"; }};
    }
    void setMode(const std::string& mode) { dir.write("bin/mode", mode); }
    // Reads as empty when the tool never ran, so tests that expect no run check for the file
    // instead.
    std::string calls() { return dir.read("bin/calls.log"); }

    ScratchDir dir;
    std::string fwconsole, tpl, log;
};

}  // namespace

TEST_F(AddextsTest, RangeWritesOneRowPerNumberThenImportsAndReloads) {
    auto made = addexts::GenerateRange({}, range(1001, 1003));
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(made->size(), 3u);
    std::string rows = headerLine;
    for (int i = 0; i < 3; ++i) {
        const addexts::GeneratedExt& ext = (*made)[i];
        std::string number = std::to_string(1001 + i);
        EXPECT_EQ(ext.Extension, number);
        EXPECT_EQ(ext.DisplayName, "User " + number);
        EXPECT_EQ(ext.Email, "u" + number + "@example.com");
        EXPECT_TRUE(std::regex_match(ext.Secret, std::regex("[0-9a-f]{32}"))) << ext.Secret;
        EXPECT_EQ(std::tuple(ext.MediaEncryption, ext.WebRtc, ext.DirectMedia), std::tuple("dtls", "yes", "no"));
        rows += number + ",User " + number + "," + ext.Secret + ",u" + number + "@example.com,dtls,yes,no\n";
    }
    EXPECT_NE((*made)[0].Secret, (*made)[1].Secret);
    EXPECT_NE((*made)[1].Secret, (*made)[2].Secret);

    EXPECT_EQ(dir.read("out/sub/bulk_import.csv"), rows);
    EXPECT_EQ(dir.read("bin/imported.csv"), rows);  // the file was whole when the tool ran
    struct stat info {};
    ASSERT_EQ(::stat((dir / "out/sub/bulk_import.csv").c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it holds the SIP secrets

    // The import in the file's directory, by the file's full name, then the reload.
    std::string outDir = dir / "out/sub";
    // Each run is one block of working directory, arguments and a closing "--", so comparing the
    // whole text also proves the order and that there were just two runs.
    EXPECT_EQ(calls(), "cwd=" + outDir + "\narg=bulkimport\narg=--type=extensions\narg=" + outDir +
                           "/bulk_import.csv\n--\ncwd=" + outDir + "\narg=reload\n--\n");
    EXPECT_NE(log.find("Wrote " + outDir + "/bulk_import.csv for extensions 1001..1003 using " + tpl), std::string::npos);
    EXPECT_NE(log.find("→ Running: " + fwconsole + " bulkimport --type=extensions"), std::string::npos);
    EXPECT_NE(log.find("fwconsole reload completed successfully."), std::string::npos);
    // The log may name files and commands but must not contain a generated secret.
    for (const auto& ext : *made) EXPECT_EQ(log.find(ext.Secret), std::string::npos);
}

TEST_F(AddextsTest, SingleExtensionAndOneNumberRange) {
    // Both ends of a range are included, so equal ends give one extension.
    auto one = addexts::GenerateRange({}, range(200, 200));
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].Extension, "200");

    // The blanks around the number are trimmed, the given secret is used as it is, and import
    // stays off because DoImport is not set.
    auto single = addexts::Generate({}, {.TemplatePath = tpl, .OutPath = dir / "single.csv", .Extension = "  4711 ",
                                         .NamePattern = "Desk {ext}", .Secret = "given-secret",
                                         .Logger = [this](std::string_view line) { log += std::string(line) + "\n"; }});
    ASSERT_TRUE(single) << single.error().message;
    // The record holds the e-mail before the secret while the CSV has the secret first, so the
    // empty e-mail is third here and fourth in the row below.
    EXPECT_EQ(*single, (addexts::GeneratedExt{"4711", "Desk 4711", "", "given-secret", "", "", ""}));
    EXPECT_EQ(dir.read("single.csv"), std::string(headerLine) + "4711,Desk 4711,given-secret,,,,\n");
    EXPECT_NE(log.find("Skipping fwconsole bulkimport (DoImport=false)."), std::string::npos);
    EXPECT_NE(log.find("for extension 4711 using"), std::string::npos);
}

TEST_F(AddextsTest, BaseRowIsFittedAndTokensReplacedInChain) {
    struct Case {
        const char* name;
        std::string tpl;
        std::string displayName;
        std::string expectedRow;
    };
    // The header fixes the width of the output row: four columns turn a base row of two cells into
    // 7,N and two empty cells, and two columns cut a row of four. Tokens are replaced in order
    // within the growing text, so x2 becomes Max4, and the x4 now inside it becomes m@x, giving
    // Mam@x. On output, cells with a comma, a quote or a leading space are quoted, with inner
    // quotes doubled.
    const Case cases[] = {
        {"short base row padded", "a,b,c,d\nx1,x2\n", "N", "7,N,,\n"},
        {"long base row cut", "a,b\nx1,x2,x3,x4\n", "N", "7,N\n"},
        {"number, hyphen, secret", "a\nx1-x3\n", "N", "7-s3cr3t\n"},
        {"token inside a word", "a\nbox1ed\n", "N", "bo7ed\n"},
        {"name holding x4 gets the e-mail", "a\nx2\n", "Max4", "Mam@x\n"},
        {"settings by their tokens", "a\nx5|x6|x7\n", "N", "me|wr|dm\n"},
        {"quoted output cells", "a,b\n\"x2\",\" x1\"\n", "Doe, \"J\"", "\"Doe, \"\"J\"\"\",\" 7\"\n"},
        {"CRLF template", "a,b\r\nx1,x2\r\n", "N", "7,N\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("case.csv", c.tpl);
        auto made = addexts::Generate({}, {.TemplatePath = dir / "case.csv", .OutPath = dir / "case-out.csv",
                                           .Extension = "7", .NamePattern = c.displayName, .EmailPattern = "m@x",
                                           .Secret = "s3cr3t", .MediaEncryption = "me", .DirectMedia = "dm",
                                           .WebRtc = "wr", .Logger = [](std::string_view) {}});
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->DisplayName, c.displayName);  // the record keeps what it was given
        std::string out = dir.read("case-out.csv");
        // Only the part after the first newline is compared, which leaves the copied header out.
        EXPECT_EQ(out.substr(out.find('\n') + 1), c.expectedRow);
    }
}

TEST_F(AddextsTest, BadInputFailsWithItsMessageAndWritesNoFile) {
    dir.write("header-only.csv", headerLine);
    dir.write("empty.csv", "");
    dir.write("bare-quote.csv", "a,b\nx1,x\"2\n");
    dir.write("open-quote.csv", "a,b\n\"x1,x2\n");
    auto withTemplate = [&](const std::string& name) {
        auto options = range(1001, 1001);
        options.TemplatePath = dir / name;
        return options;
    };
    auto noTemplate = range(1, 1);
    noTemplate.TemplatePath.clear();
    auto noOut = range(1, 1);
    noOut.OutPath.clear();
    struct Case {
        const char* name;
        addexts::OptionsRange options;
        std::string error;
    };
    // The reversed range is reported with the end first. The widest range spans more than a long
    // long can hold, so a plain end minus start would overflow; it still has to be refused as too
    // large.
    const Case cases[] = {
        {"reversed", range(1001, 1000), "invalid range: end < start (1000 < 1001)"},
        {"huge", range(1, 5000000000LL), "invalid range: more than 1000 extensions at a time"},
        {"widest", range(LLONG_MIN, LLONG_MAX), "invalid range: more than 1000 extensions at a time"},
        {"no template", noTemplate, "TemplatePath is required"},
        {"no output", noOut, "OutPath is required"},
        {"missing template", withTemplate("nope.csv"),
         "open template: open " + dir / "nope.csv" + ": no such file or directory"},
        {"empty template", withTemplate("empty.csv"), "template header is empty"},
        {"header only", withTemplate("header-only.csv"), "template must include base row (row 2)"},
        {"bare quote", withTemplate("bare-quote.csv"), "read base row: parse error on line 2: bare \" in non-quoted-field"},
        {"open quote", withTemplate("open-quote.csv"),
         "read base row: parse error on line 2: extraneous or missing \" in quoted-field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = addexts::GenerateRange({}, c.options);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, c.error);
        // All cases share one scratch directory, so a file left by one case would also fail those
        // after it.
        EXPECT_FALSE(dir.exists("out/sub/bulk_import.csv"));
        EXPECT_FALSE(dir.exists("bin/calls.log"));
    }

    auto options = range(1001, 1003);
    // The random source fails on the first number. The missing output file then shows that secrets
    // are made before anything is written.
    options.RandReader = [](std::span<unsigned char>) -> Result<> { return fail("entropy gone"); };
    auto noRandom = addexts::GenerateRange({}, options);
    ASSERT_FALSE(noRandom);
    EXPECT_EQ(noRandom.error().message, "generate secret for 1001: entropy gone");
    EXPECT_FALSE(dir.exists("out/sub/bulk_import.csv"));

    // An extension of blanks only is empty after trimming and counts as missing.
    auto single = addexts::Generate({}, {.TemplatePath = tpl, .OutPath = dir / "x.csv", .Extension = "  "});
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, "Extension is required");
}

TEST_F(AddextsTest, ImportOffRunsNothingEvenWithReloadOn) {
    auto options = range(5, 6);
    // DoReload stays on from the fixture; without an import there is nothing to reload, so the
    // tool is not started at all.
    options.DoImport = false;
    auto made = addexts::GenerateRange({}, options);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->size(), 2u);
    EXPECT_TRUE(dir.exists("out/sub/bulk_import.csv"));
    EXPECT_FALSE(dir.exists("bin/calls.log"));
}

TEST_F(AddextsTest, ToolFailuresAreReportedByStep) {
    setMode("fail-import");
    auto import = addexts::GenerateRange({}, range(1, 2));
    ASSERT_FALSE(import);
    EXPECT_EQ(import.error().message, "fwconsole bulkimport: exit status 3");
    // The call record grows over the whole test, so this check has to come before the next run,
    // which does reach the reload.
    EXPECT_EQ(calls().find("arg=reload"), std::string::npos);

    setMode("fail-reload");
    auto reload = addexts::GenerateRange({}, range(1, 2));
    ASSERT_FALSE(reload);
    EXPECT_EQ(reload.error().message, "fwconsole reload: exit status 1");

    // A tool that cannot be started gives an error with its path and arguments, unlike one that
    // ran and returned a failing exit status.
    auto missing = range(1, 1);
    missing.FwconsolePath = dir / "bin/not-there";
    auto notStarted = addexts::GenerateRange({}, missing);
    ASSERT_FALSE(notStarted);
    EXPECT_EQ(notStarted.error().message, "fwconsole bulkimport: start " + dir / "bin/not-there" +
                                              " [bulkimport --type=extensions " + dir / "out/sub/bulk_import.csv" +
                                              "]: no such file or directory");
}

TEST_F(AddextsTest, HungToolIsKilledWithItsChildrenAtTheTimeLimitOrWhenCancelled) {
    // In this mode the script starts a sleep of 600 seconds and waits for it, so killing only the
    // script would leave that child running.
    setMode("hang");
    auto options = range(1, 1);
    options.Timeout = 300ms;
    auto begin = std::chrono::steady_clock::now();
    auto timedOut = addexts::GenerateRange({}, options);
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().message, "fwconsole bulkimport: timed out after 300ms running " + fwconsole +
                                            " [bulkimport --type=extensions " + dir / "out/sub/bulk_import.csv" + "]");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    pid_t child = std::stoi(dir.read("bin/child.pid"));
    // The killed child may take a moment to disappear, so it is polled for up to 100 times 20 ms,
    // two seconds in all.
    for (int i = 0; i < 100 && processAlive(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(processAlive(child));

    // The caller's deadline ends the run as the tool's own limit would.
    options.Timeout = 10min;
    // The caller's 300 ms end the run, yet the message names the tool's own limit of ten minutes.
    auto late = addexts::GenerateRange(RunContext::withTimeout(300ms), options);
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message.find("fwconsole bulkimport: timed out after 10m0s running"), std::string::npos);

    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto cancelled = addexts::GenerateRange(RunContext{.stop = stop.get_token()}, options);
    // The thread is joined before the assertion, because a failed ASSERT leaves the function and
    // destroying a joinable thread ends the process.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().message.find("timed out after"), std::string::npos);
}

// The tool runs in the file's directory, so a relative OutPath must reach it by its
// full name or the tool would look for rel/rel/bulk.csv.
TEST_F(AddextsTest, RelativeOutPathReachesTheToolByItsFullName) {
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto options = range(7, 7);
    options.OutPath = "rel/bulk.csv";
    options.DoReload = false;
    auto made = addexts::GenerateRange({}, options);
    // The working directory belongs to the whole process, so it is put back before any assertion
    // can return early and leave later tests in a deleted directory.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(calls(), "cwd=" + dir / "rel" + "\narg=bulkimport\narg=--type=extensions\narg=" + dir / "rel/bulk.csv" +
                           "\n--\n");
    EXPECT_EQ(dir.read("bin/imported.csv"), dir.read("rel/bulk.csv"));
}
