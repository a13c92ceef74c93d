// The hub in the real binary: a WebSocket client on "/ws" of a fully started server
// (cloud stand-in, test database), the registrations it writes and the clean-up.
#include "tests/support/cloudsim.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
using namespace std::chrono_literals;

const std::string probe = R"({"type":"AWAKE_STATUS","status":"1","device_token":"probe-token-that-nobody-registers"})";

std::string token(const std::string& seed) {
    std::string t = seed;
    while (t.size() < 40) t += '0';
    return t;
}

class HubBinaryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cloud = std::make_unique<CloudSim>();
        home = std::make_unique<TestHome>();
        home->writeUsableConfig();
        TandrelOptions options;
        options.cloudUrl = cloud->baseUrl();
        options.ipLookupUrl = cloud->ipLookupUrl();
        server = std::make_unique<TandrelServer>(*home, options);
        ASSERT_TRUE(server->waitUntilServing()) << server->process().stderrText();
    }
    static void TearDownTestSuite() {
        if (server) {
            std::string errors = server->process().stderrText();
            server.reset();
            EXPECT_EQ(sanitizerReport(errors), "");
        }
        home.reset();
        cloud.reset();
    }

    std::unique_ptr<WsTestClient> connected() {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_TRUE(client->connect(static_cast<unsigned short>(server->port()), "https://elsewhere.example"))
            << client->error();
        auto first = client->next();
        EXPECT_TRUE(first && first->text == R"({"type":"PING"})" && !first->binary);
        return client;
    }

    static std::string row(const std::string& exten, const std::string& deviceToken, const std::string& columns) {
        return queryTestSql("SELECT " + columns + " FROM `" + home->database() + "`.registered WHERE exten='" + exten +
                            "' AND device_token='" + deviceToken + "'");
    }

    static inline std::unique_ptr<CloudSim> cloud;
    static inline std::unique_ptr<TestHome> home;
    static inline std::unique_ptr<TandrelServer> server;
};

TEST_F(HubBinaryTest, EnvelopeAndFrameTypes) {
    auto client = connected();
    for (const char* ignored : {"hello", "[1,2]", R"({"type":5})", R"({"type":"register"})", R"({"type":"PONG"})"}) {
        ASSERT_TRUE(client->send(ignored));
        ASSERT_TRUE(client->send(probe));
        EXPECT_EQ(client->nextText(), R"({"type":"AWAKE_STATUS 200"})") << ignored;
    }
    ASSERT_TRUE(client->send(R"({"type":"UNREGISTER","exten":"1","device_token":"x"})", true));
    auto reply = client->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"type":"UNREGISTER 200"})");
    EXPECT_TRUE(reply->binary);
    ASSERT_TRUE(client->send(R"({"type":"CK_HANGUP","uuid":"a1","device_token":"T"})"));
    EXPECT_EQ(client->nextText(), R"({"type":"CK_HANGUP 200","uuid":"a1"})");
}

TEST_F(HubBinaryTest, RegistrationsReachTheDatabaseAndCleanUpClearsOnlyItsOwnAddress) {
    auto first = connected();
    auto second = connected();
    const std::string t = token("binary");
    auto reg = [&](WsTestClient& c, const std::string& exten) {
        c.send(R"({"type":"REGISTER","exten":")" + exten + R"(","device_token":")" + t +
               R"(","device_type":"android","username":"jo"})");
        return c.nextText();
    };
    EXPECT_EQ(reg(*first, "3001"), R"({"type":"REGISTER 200"})");
    EXPECT_EQ(reg(*second, "3002"), R"({"type":"REGISTER 200"})");
    EXPECT_EQ(row("3001", t, "username, remote_addr, register_status"), "jo\t" + first->localAddress() + "\t1\n");

    first->close();
    // The clean-up changes memory only; each UNREGISTER saves the table.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        second->send(R"({"type":"UNREGISTER","exten":"3002","device_token":")" + t + "\"}");
        EXPECT_EQ(second->nextText(), R"({"type":"UNREGISTER 200"})");
        if (row("3001", t, "remote_addr") == "\n") break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(row("3001", t, "remote_addr"), "\n");
    EXPECT_EQ(row("3002", t, "remote_addr, register_status"), second->localAddress() + "\t0\n");
}

}  // namespace
