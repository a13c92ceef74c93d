// The PJSIP readers, their tables and snapshots, and how a failed read leaves them.
#include "pbxconf/pjsip.h"

#include "core/log.h"
#include "core/state.h"
#include "store/db.h"
#include "store/registered.h"
#include "store/userextensions.h"
#include "store/users.h"
#include "tests/pbxconf/pjsip_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Writes small configuration files into the fixture's own directory, runs the loaders on them and
// compares the resulting tables, lookups and JSON snapshots. The auth and endpoint tables are
// shared state that outlives a load, so a later load adds to or replaces what an earlier one left;
// the fixture empties them around each test. Where plain and custom files are combined, the plain
// one is loaded first and the custom one then overrides it. The later tests break the files and
// check that tables and snapshots stay as they were.
TEST_F(PjsipFiles, PlainAuthPairsUsersWithPasswords) {
    writeConf("pjsip.auth.conf",
              "password=before-any-header\n"
              "username=early\n"
              "[1001]\n"
              "type=auth\n"
              "auth_type=userpass\n"
              "password = s3cret\n"
              "username=1001\n"
              "\n"
              "[1002-auth]\n"
              "type=auth\n"
              "password=only-a-password\n"
              "[1003-auth]\n"
              "username=1003\n"
              "[1004-auth]\r\n"
              "username=1004\r\n"
              "password=crlf\r\n");
    ASSERT_TRUE(loadExtensionsAuth());

    // The key is the username, not the section name. A password waits across headers until a
    // username turns up: 1002-auth has no username, so its password goes to 1003 and 1002 gets no
    // entry. Within a section either order works, as 1004 shows, and its carriage returns are
    // dropped.
    ExtensionsAuthTable expected = {{"1001", "s3cret"}, {"1003", "only-a-password"}, {"1004", "crlf"}};
    EXPECT_EQ(allExtensionsAuth(), expected);
    EXPECT_EQ(findExtensionAuth("1001"), "s3cret");
    // Lines ahead of the first header are ignored, so this username gets no entry.
    EXPECT_EQ(findExtensionAuth("early"), std::nullopt);
}

TEST_F(PjsipFiles, CustomAuthSkipsTemplatesAndReplacesPlainPasswords) {
    writeConf("pjsip.auth.conf", "[1003-auth]\npassword=old\nusername=1003\n[1001-auth]\npassword=kept\nusername=1001\n");
    // As the PBX writes the file back through AMI.
    writeConf("pjsip.auth_custom.conf",
              ";!\n"
              ";! Automatically generated configuration file\n"
              ";!\n"
              "[quillon-auth](!)\n"
              "type = auth\n"
              "auth_type = userpass\n"
              "password = template-secret\n"
              "username = template-user\n"
              "[1003-auth](quillon-auth)\n"
              "   password = s3cr3t-1003   \n"
              "\n"
              "username = 1003\n");
    ASSERT_TRUE(loadExtensionsAuth());
    ASSERT_TRUE(loadCustomExtensionsAuth());

    // 1003 takes the custom password without its surrounding blanks, 1001 keeps its plain one
    // because the custom file does not mention it, and template-user is absent. The blank line
    // inside 1003-auth does not separate the password from its username.
    ExtensionsAuthTable expected = {{"1001", "kept"}, {"1003", "s3cr3t-1003"}};
    EXPECT_EQ(allExtensionsAuth(), expected);
}

TEST_F(PjsipFiles, TracesNeverShowPasswords) {
    writeConf("pjsip.auth_custom.conf", "[1003-auth](quillon-auth)\npassword = s3cr3t-1003\nusername = 1003\n");
    // The log level is global, so it is put back before the first assertion; an early return from
    // a failed ASSERT would otherwise leave later tests at DEBUG.
    int previousLevel = currentLogLevel;
    currentLogLevel = DEBUG;
    ::testing::internal::CaptureStdout();
    auto loaded = loadCustomExtensionsAuth();
    std::string traced = ::testing::internal::GetCapturedStdout();
    currentLogLevel = previousLevel;

    ASSERT_TRUE(loaded);
    // Proves that the loader did trace something; with empty output the password check below would
    // pass without testing anything.
    EXPECT_NE(traced.find("loadCustomExtensionsAuth"), std::string::npos);
    EXPECT_EQ(traced.find("s3cr3t-1003"), std::string::npos) << traced;
}

TEST_F(PjsipFiles, PlainEndpointsReadSectionsAndOptions) {
    writeConf("pjsip.endpoint.conf",
              "context=before-any-header\n"
              "[1001]\n"
              "type=endpoint\n"
              "callerid = Alice <1001>\n"
              "set_var=A=B\n"
              "allow=ulaw\n"
              "allow=alaw\n"
              "a line without an equals sign\n"
              "\n"
              "[1002]\n"
              "aors=1002\n"
              "[1001]\n"
              "callerid=Alice again <1001>\n");
    ASSERT_TRUE(loadEndpoints());

    // A header seen again starts its section afresh.
    EndpointsTable expected = {{"1001", {{"callerid", "Alice again <1001>"}}}, {"1002", {{"aors", "1002"}}}};
    EXPECT_EQ(allEndpoints(), expected);

    // The section now appears once, so its options survive to be compared.
    writeConf("pjsip.endpoint.conf", "[1001]\ntype=endpoint\ncallerid = Alice <1001>\nset_var=A=B\nallow=ulaw\nallow=alaw\n");
    ASSERT_TRUE(loadEndpoints());
    // A line is split at its last equals sign, so set_var=A=B becomes the key set_var=A with the
    // value B. Of the two allow lines the later one wins.
    EndpointOptions options = {{"type", "endpoint"}, {"callerid", "Alice <1001>"}, {"set_var=A", "B"}, {"allow", "alaw"}};
    EXPECT_EQ(findEndpoint("1001"), options);
    EXPECT_EQ(findEndpointOption("1001", "callerid"), "Alice <1001>");
    // An unknown option and an unknown endpoint both give an empty result, not an error.
    EXPECT_EQ(findEndpointOption("1001", "mailboxes"), std::nullopt);
    EXPECT_EQ(findEndpointOption("1009", "callerid"), std::nullopt);
}

TEST_F(PjsipFiles, CustomEndpointsSkipTemplatesAndReplacePlainSections) {
    writeConf("pjsip.endpoint.conf", "[1001]\nallow=ulaw\ncallerid=Plain <1001>\n[1002]\naors=1002\n");
    writeConf("pjsip.endpoint_custom.conf",
              "[quillon-endpoints](!)\n"
              "type = endpoint\n"
              "context = from-internal\n"
              "[1001](quillon-endpoints)\n"
              "  aors = 1001  \n"
              "callerid = 1001 TD <1001>\n"
              "[other-template](!)\n"
              "disallow = all\n"
              "\n"
              "[1005](quillon-endpoints)\n"
              "auth = 1005-auth\n");
    ASSERT_TRUE(loadEndpoints());
    ASSERT_TRUE(loadCustomEndpoints());

    // A custom section replaces the plain one as a whole: 1001 loses allow=ulaw instead of having
    // it merged. Template options are not inherited either, so context appears nowhere.
    EndpointsTable expected = {
        {"1001", {{"aors", "1001"}, {"callerid", "1001 TD <1001>"}}},
        {"1002", {{"aors", "1002"}}},
        {"1005", {{"auth", "1005-auth"}}},
    };
    EXPECT_EQ(allEndpoints(), expected);
}

TEST_F(PjsipFiles, SnapshotsAreCompactSortedAndOwnerOnlyForPasswords) {
    // A snapshot left world-readable by an earlier run must not stay so.
    std::ofstream(extensionsAuthSnapshotFile) << "old";
    ::chmod(extensionsAuthSnapshotFile, 0644);

    writeConf("pjsip.auth.conf", "[b]\npassword=p&2\nusername=b\n[a]\npassword=p1\nusername=a\n");
    writeConf("pjsip.endpoint.conf", "[1002]\nzeta=1\nalpha=2\n[1001]\ncallerid=Alice <1001>\n");
    ASSERT_TRUE(loadExtensionsAuth());
    ASSERT_TRUE(loadEndpoints());

    EXPECT_EQ(readHomeFile(extensionsAuthSnapshotFile), R"({"a":"p1","b":"p\u00262"})");
    // The file already existed with mode 0644, so setting the mode only at creation would not be
    // enough.
    EXPECT_EQ(modeOf(extensionsAuthSnapshotFile), 0600u);
    EXPECT_EQ(readHomeFile(endpointsSnapshotFile),
              R"({"1001":{"callerid":"Alice \u003c1001\u003e"},"1002":{"alpha":"2","zeta":"1"}})");
    EXPECT_EQ(modeOf(endpointsSnapshotFile), 0644u);
}

TEST_F(PjsipFiles, FailedReadKeepsTablesAndNamesTheError) {
    struct Case {
        const char* name;
        std::function<void()> breakFile;  // breaks pjsip.auth.conf and pjsip.endpoint.conf
        std::string errorStart;
    };
    // Nine characters of key plus 65536 of value make 65545, over the 65536 limit.
    std::string longLine = "password=" + std::string(64 * 1024, 'x') + "\n";
    std::vector<Case> cases = {
        {"missing",
         [&] {
             fs::remove(confPath("pjsip.auth.conf"));
             fs::remove(confPath("pjsip.endpoint.conf"));
         },
         "open "},
        {"directory",
         [&] {
             fs::remove(confPath("pjsip.auth.conf"));
             fs::remove(confPath("pjsip.endpoint.conf"));
             // A directory can be opened but not read, so the error starts with "read" here and
             // with "open" when the file is missing.
             fs::create_directory(confPath("pjsip.auth.conf"));
             fs::create_directory(confPath("pjsip.endpoint.conf"));
         },
         "read "},
        {"line over 64 KiB",
         [&] {
             // The good section before the long line must not be applied either.
             writeConf("pjsip.auth.conf", "[9001]\npassword=new\nusername=9001\n[9002]\n" + longLine);
             writeConf("pjsip.endpoint.conf", "[9001]\ncallerid=new\n[9002]\n" + longLine);
         },
         "read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tables and directory are rebuilt for each case, because the previous one may have left a
        // directory or an overlong file under these names.
        resetPjsipTables();
        fs::remove_all(asterisk_);
        fs::create_directories(asterisk_);
        writeAllFour();
        ASSERT_TRUE(loadExtensionsAuth());
        ASSERT_TRUE(loadEndpoints());
        // Taken after the good load, so that a failed load that rewrites or truncates a snapshot
        // is noticed.
        std::string authSnapshot = readHomeFile(extensionsAuthSnapshotFile);
        std::string endpointsSnapshot = readHomeFile(endpointsSnapshotFile);

        c.breakFile();
        auto auth = loadExtensionsAuth();
        ASSERT_FALSE(auth);
        EXPECT_EQ(auth.error().exitStatus, 1);
        EXPECT_TRUE(auth.error().message.starts_with(c.errorStart + confPath("pjsip.auth.conf") + ": "))
            << auth.error().message;
        auto endpoints = loadEndpoints();
        ASSERT_FALSE(endpoints);
        EXPECT_EQ(endpoints.error().exitStatus, 1);

        // An entry for 9001 here would mean that a file was applied up to the point of failure.
        // The extra parentheses keep the macro from splitting the braced table at its commas.
        EXPECT_EQ(allExtensionsAuth(), (ExtensionsAuthTable{{"1001", "one"}}));
        EXPECT_EQ(allEndpoints(), (EndpointsTable{{"1001", {{"callerid", "Alice <1001>"}}}}));
        EXPECT_EQ(readHomeFile(extensionsAuthSnapshotFile), authSnapshot);
        EXPECT_EQ(readHomeFile(endpointsSnapshotFile), endpointsSnapshot);
    }
}

TEST_F(PjsipFiles, MessagesOfTheFailures) {
    // The fixture starts with an empty Asterisk directory, so the file is missing without further
    // setup.
    auto missing = loadCustomEndpoints();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + confPath("pjsip.endpoint_custom.conf") + ": no such file or directory");

    // One character over the limit, the counterpart of the exact fit in the next test.
    writeConf("pjsip.auth_custom.conf", "[1]\n" + std::string(64 * 1024 + 1, 'x') + "\n");
    auto tooLong = loadCustomExtensionsAuth();
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "read " + confPath("pjsip.auth_custom.conf") + ": line longer than 64 KiB");
}

TEST_F(PjsipFiles, LineOfExactly64KiBIsRead) {
    // 65536 less the 9 characters of the key leaves 65527, so the whole line is exactly at the
    // limit.
    std::string password(64 * 1024 - std::string("password=").size(), 'p');
    writeConf("pjsip.auth.conf", "[1001]\nusername=1001\npassword=" + password);  // no final line feed
    ASSERT_TRUE(loadExtensionsAuth());
    EXPECT_EQ(findExtensionAuth("1001"), password);
}

TEST_F(PjsipFiles, RemovedSectionsKeepTheirEntries) {
    writeAllFour();
    ASSERT_TRUE(loadExtensionsAuth());
    ASSERT_TRUE(loadEndpoints());
    writeConf("pjsip.auth.conf", "[1002-auth]\npassword=two\nusername=1002\n");
    writeConf("pjsip.endpoint.conf", "[1002]\naors=1002\n");
    ASSERT_TRUE(loadExtensionsAuth());
    ASSERT_TRUE(loadEndpoints());
    // A load merges into the table and does not rebuild it: 1001 stays although its section is
    // gone from the file.
    EXPECT_EQ(allExtensionsAuth(), (ExtensionsAuthTable{{"1001", "one"}, {"1002", "two"}}));
    EXPECT_TRUE(findEndpoint("1001"));
    EXPECT_TRUE(findEndpoint("1002"));
}

}  // namespace
