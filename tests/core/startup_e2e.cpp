// Start-up order and its fatal ends, against the real binary and database.
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace {
using namespace std::chrono_literals;

// "YYYY/MM/DD HH:MM:SS " in front of fatal messages.
const std::regex datePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

struct Ended {
    int status;
    std::string out, err;
};

Ended runUntilExit(const TestHome& home, TandrelOptions options = {}) {
    TandrelServer server(home, options);
    auto status = server.waitForExit(60s);
    EXPECT_TRUE(status) << "the server did not end";
    Ended ended{status.value_or(-1), server.process().stdoutText(), server.process().stderrText()};
    EXPECT_EQ(sanitizerReport(ended.err), "");
    return ended;
}
}  // namespace

TEST(Startup, MissingWorkingDirectoryEndsBeforeTheDatabase) {
    TestHome home;
    TandrelOptions options;
    options.args = {};
    options.env["TANDREL_HOME"] = home.root() + "/nowhere";
    auto ended = runUntilExit(home, options);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "Failed to change working directory to " + home.root() + "/nowhere: chdir " + home.root() +
                             "/nowhere: no such file or directory\n");
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(queryTestSql("SHOW DATABASES LIKE '" + home.database() + "'"), "");
}

TEST(Startup, UnreachableDatabaseIsFatalWithDate) {
    TestHome home;
    TandrelOptions options;
    options.env["TANDREL_DB_PORT"] = std::to_string(freePort());
    auto ended = runUntilExit(home, options);
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(std::regex_search(ended.err, datePrefix)) << ended.err;
    EXPECT_NE(ended.err.find("❌ Database error: failed to create database: "), std::string::npos) << ended.err;
}

TEST(Startup, DatabaseNameMustBeAnIdentifier) {
    TestHome home;
    TandrelOptions options;
    options.env["TANDREL_DB_NAME"] = "x`; DROP DATABASE mysql; --";
    auto ended = runUntilExit(home, options);
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("TANDREL_DB_NAME"), std::string::npos) << ended.err;
}

TEST(Startup, MissingTemplateEndsWithStatus2AfterTheTables) {
    TestHome home;
    std::filesystem::remove(home.home() + "/templates/users.html");
    auto ended = runUntilExit(home);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find("users.html"), std::string::npos) << ended.err;
    // The database and its tables exist by then.
    EXPECT_NE(queryTestSql("SHOW TABLES FROM `" + home.database() + "` LIKE 'aiatokens'"), "");
}

TEST(Startup, ConfigurationFatalCases) {
    struct Case {
        const char* name;
        std::function<void(TestHome&)> prepare;
        std::function<std::string(const TestHome&)> message;
    };
    std::vector<Case> cases = {
        {"asterisk path missing",
         [](TestHome& h) { h.writeConfig(R"({"asterisk_conf_path":")" + h.root() + R"(/none"})"); },
         [](const TestHome& h) { return h.root() + "/none does not exist!"; }},
        {"no admin section",
         [](TestHome& h) {
             h.writeUsableConfig();
             h.writeFile(h.asterisk() + "/manager.conf", "[general]\nenabled = yes\n[other]\nsecret = x\n");
         },
         [](const TestHome&) { return std::string("Invalid AMI login!"); }},
        {"no public address and no lookup",
         [](TestHome& h) {
             h.writeConfig(R"({"asterisk_conf_path":")" + h.asterisk() + R"("})");
             h.writeFile(h.asterisk() + "/pjsip.transports.conf", "[0.0.0.0-tls]\ntype=transport\n");
         },
         [](const TestHome&) { return std::string("public_hostname required!"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        c.prepare(home);
        auto ended = runUntilExit(home);
        EXPECT_EQ(ended.status, 1);
        EXPECT_TRUE(std::regex_search(ended.err, datePrefix)) << ended.err;
        EXPECT_NE(ended.err.find(c.message(home)), std::string::npos) << ended.err;
    }
}

TEST(Startup, FailedRegistrationEndsWithStatus2) {
    TestHome home;
    home.writeUsableConfig();
    auto ended = runUntilExit(home);  // the cloud service is unreachable
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find("Failed to register server\n"), std::string::npos) << ended.err;
    // roles.json is read only after the registration.
    EXPECT_FALSE(std::filesystem::exists(home.home() + "/roles.json"));
}

TEST(Startup, MissingConfigFileReachesRegistrationWithoutWritingAnything) {
    TestHome home;
    std::filesystem::remove(home.home() + "/config.json");
    auto ended = runUntilExit(home);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find("Failed to register server"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("Generated password"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.home() + "/config.json"));
}

TEST(Startup, LogOptionSetsTheThreshold) {
    for (auto [args, expectDebug] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{}, false}, {{"-log", "verbose"}, false}, {{"-log=DEBUG"}, true}, {{"-log", "debug"}, true}}) {
        TestHome home;
        home.writeUsableConfig();
        TandrelOptions options;
        options.args = args;
        auto ended = runUntilExit(home, options);
        EXPECT_EQ(ended.status, 2);
        EXPECT_EQ(ended.out.find("DEBUG:") != std::string::npos, expectDebug) << ended.out;
    }
}
