// The real binary while its MariaDB server stops and starts again: apps keep
// registering and the console keeps answering while the database is down, the server
// recovers by itself once it is back, and no registration answered 200 is lost.
#include "tests/support/cloudsim.h"
#include "tests/support/https_client.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

namespace {
using namespace std::chrono_literals;

// Generous for a loaded two-core machine running sanitizer builds.
constexpr auto replyWait = 60s;
constexpr auto recoveryWait = 120s;

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers formHeaders = {{"Content-Type", "application/x-www-form-urlencoded"}};

std::string token(const std::string& seed) {
    std::string t = seed;
    while (t.size() < 40) t += '0';
    return t;
}

// The first frame whose type starts with `type`; frames of other kinds (pings,
// broadcasts) are passed over.
std::string replyOfType(WsTestClient& client, const std::string& type) {
    auto deadline = std::chrono::steady_clock::now() + replyWait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = client.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!frame) break;
        if (frame->text.starts_with(R"({"type":")" + type)) return frame->text;
    }
    return "<none>";
}

struct Registration {
    std::string exten, token, awake;
    auto operator<=>(const Registration&) const = default;
};

class DatabaseRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.start()) << db.error();
        home.writeUsableConfig(R"(,"admin_username":"boss","admin_password":"pw-123")");
        TandrelOptions options;
        options.cloudUrl = cloud.baseUrl();
        options.ipLookupUrl = cloud.ipLookupUrl();
        options.env = {
            {"TANDREL_DB_HOST", "127.0.0.1"},
            {"TANDREL_DB_PORT", std::to_string(db.port())},
            {"TANDREL_DB_USER", "root"},
            {"TANDREL_DB_PASSWORD", ""},
            // Short limits, so a request during the outage costs little of the test's time.
            {"TANDREL_DB_CONNECT_TIMEOUT_S", "3"},
            {"TANDREL_DB_IO_TIMEOUT_S", "5"},
            {"TANDREL_DB_POOL_WAIT_S", "5"},
        };
        server = std::make_unique<TandrelServer>(home, options);
        ASSERT_TRUE(server->waitUntilServing(std::chrono::minutes(2))) << server->process().stderrText();
    }

    void TearDown() override {
        if (!server) return;
        std::string errors = server->process().stderrText();
        server.reset();
        EXPECT_EQ(sanitizerReport(errors), "");
    }

    std::unique_ptr<WsTestClient> connected() {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_TRUE(client->connect(static_cast<unsigned short>(server->port()))) << client->error();
        return client;
    }

    // Sends a REGISTER and returns the reply; one answered 200 is remembered as a
    // registration the database must hold in the end.
    std::string registerOn(WsTestClient& client, const Registration& r) {
        client.send(R"({"type":"REGISTER","exten":")" + r.exten + R"(","device_token":")" + r.token +
                    R"(","device_type":"android","username":"jo","awake_status":")" + r.awake + "\"}");
        std::string reply = replyOfType(client, "REGISTER");
        if (reply == R"({"type":"REGISTER 200"})") {
            std::erase_if(answered, [&](const Registration& a) { return a.exten == r.exten && a.token == r.token; });
            answered.insert(r);
        }
        return reply;
    }

    // The rows of `registered` as the private server holds them; nothing when it cannot
    // be read.
    std::optional<std::set<Registration>> storedRows() {
        auto text = db.query("SELECT exten, device_token, awake_status FROM `" + home.database() + "`.registered");
        if (!text) return std::nullopt;
        std::set<Registration> rows;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            Registration r;
            std::istringstream fields(line);
            std::getline(fields, r.exten, '\t');
            std::getline(fields, r.token, '\t');
            std::getline(fields, r.awake, '\t');
            rows.insert(r);
        }
        return rows;
    }

    bool allAnsweredAreStored() {
        auto rows = storedRows();
        if (!rows) return false;
        for (const Registration& r : answered)
            if (!rows->contains(r)) return false;
        return true;
    }

    HttpsResult request(const std::string& method, const std::string& target, const std::string& body = {}) {
        return httpsRequest("localhost", static_cast<unsigned short>(server->port()), method, target,
                            body.empty() ? Headers{} : formHeaders, body);
    }

    // The login page and a login both answer, whatever the database does.
    void expectConsoleAnswers(const std::string& when) {
        auto page = request("GET", "/login");
        EXPECT_EQ(page.status, 200) << when << ": " << page.error;
        auto login = request("POST", "/login", "username=boss&password=pw-123");
        EXPECT_EQ(login.status, 303) << when << ": " << login.error;
    }

    PrivateMariaDb db;
    CloudSim cloud;
    TestHome home;
    std::unique_ptr<TandrelServer> server;
    std::set<Registration> answered;  // every registration answered "REGISTER 200", as last sent
};

TEST_F(DatabaseRestartTest, RegistrationsAndConsoleOutliveADatabaseRestart) {
    const pid_t pid = server->process().pid();
    const std::string ok = R"({"type":"REGISTER 200"})";

    std::vector<std::unique_ptr<WsTestClient>> before;
    for (int i = 0; i < 3; ++i) {
        before.push_back(connected());
        EXPECT_EQ(registerOn(*before.back(), {"510" + std::to_string(i), token("before" + std::to_string(i)), ""}), ok);
    }
    ASSERT_TRUE(allAnsweredAreStored());
    expectConsoleAnswers("before the outage");

    ASSERT_TRUE(db.stop()) << db.error();

    // While it is down: new apps, and an app already stored changing its registration.
    // Each gets an answer; nothing reports a database error to the app.
    std::vector<std::unique_ptr<WsTestClient>> during;
    for (int i = 0; i < 3; ++i) {
        during.push_back(connected());
        std::string reply =
            registerOn(*during.back(), {"520" + std::to_string(i), token("during" + std::to_string(i)), ""});
        EXPECT_TRUE(reply == ok || reply == R"({"type":"REGISTER 500"})") << reply;
    }
    std::string changed = registerOn(*before[0], {"5100", token("before0"), "1"});
    EXPECT_TRUE(changed == ok || changed == R"({"type":"REGISTER 500"})") << changed;
    expectConsoleAnswers("while the database is down");
    ASSERT_TRUE(server->process().running()) << server->process().stderrText();

    ASSERT_TRUE(db.start()) << db.error();

    // No app sends anything: the failed saves are tried again until the database takes
    // what they could not write.
    auto deadline = std::chrono::steady_clock::now() + recoveryWait;
    bool stored = false;
    while (!stored && std::chrono::steady_clock::now() < deadline) {
        stored = allAnsweredAreStored();
        if (!stored) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(stored) << "what the saves during the outage could not write was never written";
    auto recovery = connected();
    EXPECT_EQ(registerOn(*recovery, {"5300", token("after"), ""}), ok);
    EXPECT_TRUE(allAnsweredAreStored());
    auto rows = storedRows();
    ASSERT_TRUE(rows) << db.error();
    for (const Registration& r : answered)
        EXPECT_TRUE(rows->contains(r)) << "not stored: " << r.exten << " " << r.token << " awake=" << r.awake;

    expectConsoleAnswers("after the database is back");
    EXPECT_TRUE(server->process().running()) << server->process().stderrText();
    EXPECT_EQ(server->process().pid(), pid);
}

}  // namespace
