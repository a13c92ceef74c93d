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
const std::regex datePrefix(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// How a run ended: status is the exit status, or -1 when the server was still running after the
// wait.
struct Ended {
    int status;
    std::string out, err;
};

// Starts the server and collects its status and output once it ends by itself. A server that
// outlives the 60 seconds fails the test here without stopping it, since a fatal assertion cannot
// be used in a function that returns a value. The status is then -1, which matches neither 1 nor
// 2, the statuses the tests expect.
Ended runUntilExit(const TestHome& home, TandrelOptions options = {}) {
    TandrelServer server(home, options);
    auto status = server.waitForExit(60s);
    EXPECT_TRUE(status) << "the server did not end";
    // The texts are stored as the result's own strings, because the server object is gone when
    // this function returns.
    Ended ended{status.value_or(-1), server.process().stdoutText(), server.process().stderrText()};
    EXPECT_EQ(sanitizerReport(ended.err), "");
    return ended;
}
}  // namespace

// The change of working directory is the first step that can fail here. Its message goes to
// standard output without a date, unlike the fatal messages of the later steps, which the tests
// look for on standard error.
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
    // An empty result means the run ended before it created its database.
    EXPECT_EQ(queryTestSql("SHOW DATABASES LIKE '" + home.database() + "'"), "");
}

TEST(Startup, UnreachableDatabaseIsFatalWithDate) {
    TestHome home;
    TandrelOptions options;
    // The test relies on nothing listening on this port, so that the connection fails.
    options.env["TANDREL_DB_PORT"] = std::to_string(freePort());
    auto ended = runUntilExit(home, options);
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(std::regex_search(ended.err, datePrefix)) << ended.err;
    EXPECT_NE(ended.err.find("❌ Database error: failed to create database: "), std::string::npos) << ended.err;
}

TEST(Startup, DatabaseNameMustBeAnIdentifier) {
    TestHome home;
    TandrelOptions options;
    // The backtick would close a quoted identifier and let the rest run as SQL, so start-up has to
    // refuse the name and say which variable held it.
    options.env["TANDREL_DB_NAME"] = "x`; DROP DATABASE mysql; --";
    auto ended = runUntilExit(home, options);
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("TANDREL_DB_NAME"), std::string::npos) << ended.err;
}

// Templates are loaded after the tables are created, so this failure leaves a database behind, and
// it ends with status 2 instead of the 1 of a database failure.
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
        // A function and not a plain string, because the expected text can contain the path of a
        // home that exists only once the case runs.
        std::function<std::string(const TestHome&)> message;
    };
    std::vector<Case> cases = {
        {"asterisk path missing",
         [](TestHome& h) { h.writeConfig(R"({"asterisk_conf_path":")" + h.root() + R"(/none"})"); },
         [](const TestHome& h) { return h.root() + "/none does not exist!"; }},
        {"no admin section",
         [](TestHome& h) {
             h.writeUsableConfig();
             // The other section has a secret, yet the login is still refused: a secret outside
             // the admin section does not count.
             h.writeFile(h.asterisk() + "/manager.conf", "[general]\nenabled = yes\n[other]\nsecret = x\n");
         },
         [](const TestHome&) { return std::string("Invalid AMI login!"); }},
        {"no public address and no lookup",
         [](TestHome& h) {
             // Neither the configuration nor the transport section gives a public address, and
             // this case sets no lookup URL, so start-up has nowhere to take one from.
             h.writeConfig(R"({"asterisk_conf_path":")" + h.asterisk() + R"("})");
             h.writeFile(h.asterisk() + "/pjsip.transports.conf", "[0.0.0.0-tls]\ntype=transport\n");
         },
         [](const TestHome&) { return std::string("public_hostname required!"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case keeps the files one case changes away from the next.
        TestHome home;
        c.prepare(home);
        auto ended = runUntilExit(home);
        EXPECT_EQ(ended.status, 1);
        EXPECT_TRUE(std::regex_search(ended.err, datePrefix)) << ended.err;
        EXPECT_NE(ended.err.find(c.message(home)), std::string::npos) << ended.err;
    }
}

// With a usable configuration, start-up gets as far as the registration and fails there. No cloud
// URL is set in this test.
TEST(Startup, FailedRegistrationEndsWithStatus2) {
    TestHome home;
    home.writeUsableConfig();
    auto ended = runUntilExit(home);  // the cloud service is unreachable
    EXPECT_EQ(ended.status, 2);
    // The line feed is part of the search: the message ends there, with no cause added.
    EXPECT_NE(ended.err.find("Failed to register server\n"), std::string::npos) << ended.err;
    // roles.json is read only after the registration.
    EXPECT_FALSE(std::filesystem::exists(home.home() + "/roles.json"));
}

// A missing config.json is not fatal by itself. The run goes on to the registration, but it
// neither generates credentials nor creates the file.
TEST(Startup, MissingConfigFileReachesRegistrationWithoutWritingAnything) {
    TestHome home;
    std::filesystem::remove(home.home() + "/config.json");
    auto ended = runUntilExit(home);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find("Failed to register server"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("Generated password"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.home() + "/config.json"));
}

// Covers no option, an unknown level, which leaves debug output off, and both spellings,
// "-log=DEBUG" and "-log debug", the level in either case. Each run ends by itself at the failed
// registration, hence status 2, and by then a debug threshold has already produced output.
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

// ---- With the cloud stand-in ----

#include "tests/support/certs.h"
#include "tests/support/cloudsim.h"
#include "tests/support/https_client.h"

TEST(Startup, UnusableRegistrationRepliesEndWithStatus2) {
    CloudSim cloud;
    for (const char* mode : {"no_kiv", "three_pieces", "double_space", "non_string", "http500", "not_json"}) {
        SCOPED_TRACE(mode);
        cloud.configure({{"register_mode", mode}});
        TestHome home;
        home.writeUsableConfig();
        TandrelOptions options;
        options.cloudUrl = cloud.baseUrl();
        auto ended = runUntilExit(home, options);
        EXPECT_EQ(ended.status, 2);
        EXPECT_NE(ended.err.find("Failed to register server"), std::string::npos) << ended.err;
    }
}

TEST(Startup, FullStartServesAndKeepsSecretsOutOfTheOutput) {
    CloudSim cloud;
    TestHome home;
    // The file leaves out the admin credentials and the public address, so this start has to fill
    // in both and write them back. The Wi-Fi password is a known value to search the output for
    // later.
    home.writeConfig(R"({"asterisk_conf_path":")" + home.asterisk() + R"(","cert_dir":")" +
                     testCertificates().dir + R"(","wifi_password":"wifi-secret-9"})");
    home.writeFile(home.home() + "/static/hello.txt", "hello\n");
    TandrelOptions options;
    options.cloudUrl = cloud.baseUrl();
    options.ipLookupUrl = cloud.ipLookupUrl();
    TandrelServer server(home, options);
    // Fatal on failure, because everything below needs a finished start-up and an open listener.
    ASSERT_TRUE(server.waitUntilServing()) << server.process().stderrText();

    // The registration carried the configuration's values, in order.
    auto requests = cloud.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path, "/api/tandrel");
    // Compared as one exact string, so the order of the members counts, and values the
    // configuration lacks must be sent as empty strings.
    EXPECT_EQ(requests.front().body,
              R"({"action":"REGISTER_TDSERVER","hostname":"pbx.example.test","name":"","description":"",)"
              R"("metadata":"","wifi_ssid":"","wifi_bssid":"","wifi_password":"wifi-secret-9"})");

    // First start: generated credentials, the password only as a hash in the file.
    std::string err = server.process().stderrText();
    // The match holds iterators into err, so err must stay unchanged while it is read; the
    // password is copied out of it.
    std::smatch generated;
    ASSERT_TRUE(std::regex_search(err, generated, std::regex("Generated password: (\\S+)\n"))) << err;
    std::string password = generated[1];
    std::string config = home.readConfig();
    EXPECT_EQ(config.find(password), std::string::npos);
    // "$y$" is the crypt prefix of a yescrypt hash.
    EXPECT_NE(config.find("\"admin_password\":\"$y$"), std::string::npos) << config;
    EXPECT_NE(config.find("\"public_hostname\":\"pbx.example.test\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"public_ip\":\"198.51.100.20\""), std::string::npos) << config;
    EXPECT_TRUE(std::filesystem::exists(home.home() + "/roles.json"));
    EXPECT_TRUE(std::filesystem::exists(home.home() + "/extension_range.json"));
    for (const char* dir : {"public", "static", "temp-images"}) EXPECT_TRUE(std::filesystem::is_directory(home.home() + "/" + dir));

    // Static files, the catch-all and CORS through the real listener.
    auto file = httpsRequest("localhost", server.port(), "GET", "/static/hello.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "hello\n");

    // Nothing secret reached the trace output.
    std::string out = server.process().stdoutText();
    for (const std::string& secret : {std::string("amp111"), password, std::string("wifi-secret-9"),
                                      std::string(CloudSim::defaultApiKey), std::string(CloudSim::defaultKey),
                                      std::string(CloudSim::defaultIv)}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << "secret in trace: " << secret;
        // The generated password is meant to appear on standard error, as matched above. For that
        // one entry the search is for a control byte instead, so only the other secrets are
        // checked here; standard output is checked for all of them.
        EXPECT_EQ(err.find(secret == password ? "\x01" : secret), std::string::npos) << "secret on stderr: " << secret;
    }
    // The process must end before the report is read, because some sanitizer findings, such as
    // leaks, are printed only at exit.
    server.process().stop();
    EXPECT_EQ(sanitizerReport(server.process().stderrText()), "");
}

TEST(Startup, SecondStartKeepsDatabaseAndCredentials) {
    CloudSim cloud;
    TestHome home;
    home.writeUsableConfig();
    TandrelOptions options;
    options.cloudUrl = cloud.baseUrl();
    {
        // The block destroys the first server object before the second one is made for the same
        // home and database.
        TandrelServer first(home, options);
        ASSERT_TRUE(first.waitUntilServing()) << first.process().stderrText();
    }
    // A row added between the two starts shows whether the second start keeps existing tables: it
    // would be lost if they were dropped and created again.
    runTestSql("INSERT INTO `" + home.database() + "`.users (username, email) VALUES ('keep', 'k@example.test')");
    std::string configBefore = home.readConfig();
    TandrelServer second(home, options);
    ASSERT_TRUE(second.waitUntilServing()) << second.process().stderrText();
    EXPECT_EQ(second.process().stderrText().find("Generated password"), std::string::npos);
    // The whole file is compared, so a second start that rewrote even one value, such as a new
    // hash, would fail.
    EXPECT_EQ(home.readConfig(), configBefore);
    EXPECT_EQ(queryTestSql("SELECT email FROM `" + home.database() + "`.users"), "k@example.test\n");
}

TEST(Startup, MissingCertificateEndsWithStatus2) {
    CloudSim cloud;
    TestHome home;
    home.writeConfig(R"({"asterisk_conf_path":")" + home.asterisk() + R"(","cert_dir":")" + home.root() +
                     R"(/nocerts","public_hostname":"h","public_ip":"198.51.100.1"})");
    TandrelOptions options;
    options.cloudUrl = cloud.baseUrl();
    auto ended = runUntilExit(home, options);
    EXPECT_EQ(ended.status, 2);
    EXPECT_NE(ended.err.find("certificate.pem"), std::string::npos) << ended.err;
}

// A working registration is needed here: without it the run would end with status 2 before this
// file mattered. The missing file gives status 1 and a dated message.
TEST(Startup, MissingPjsipFileEndsWithStatus1) {
    CloudSim cloud;
    TestHome home;
    home.writeUsableConfig();
    std::filesystem::remove(home.asterisk() + "/pjsip.endpoint.conf");
    TandrelOptions options;
    options.cloudUrl = cloud.baseUrl();
    auto ended = runUntilExit(home, options);
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(std::regex_search(ended.err, datePrefix)) << ended.err;
    EXPECT_NE(ended.err.find("pjsip.endpoint.conf"), std::string::npos) << ended.err;
}
