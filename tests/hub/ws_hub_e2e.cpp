// The hub in the real binary: a WebSocket client on "/ws" of a fully started server
// (cloud stand-in, test database), the registrations it writes and the clean-up, and
// apps that send frames before the upgrade is answered.
#include "tests/support/cloudsim.h"
#include "tests/support/raw_ws_app.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
using namespace std::chrono_literals;

const std::string probe = R"({"type":"AWAKE_STATUS","status":"1","device_token":"probe-token-that-nobody-registers"})";

const std::string probeReply = R"({"type":"AWAKE_STATUS 200"})";

std::string token(const std::string& seed) {
    std::string t = seed;
    while (t.size() < 40) t += '0';
    return t;
}

class HubBinaryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startServer({}); }
    static void startServer(const std::map<std::string, std::string>& env) {
        cloud = std::make_unique<CloudSim>();
        home = std::make_unique<TestHome>();
        home->writeUsableConfig();
        TandrelOptions options;
        options.cloudUrl = cloud->baseUrl();
        options.ipLookupUrl = cloud->ipLookupUrl();
        options.env = env;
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

// A REGISTER of its own for each extension (its device token is the extension, padded).
std::string registerFrame(const std::string& exten) {
    return maskedClientFrame(0x1, R"({"type":"REGISTER","exten":")" + exten + R"(","device_token":")" + exten +
                                      std::string(36, '0') + R"(","device_type":"android","username":"jo"})");
}

// A message of a type the hub ignores, long enough to take several TLS records.
const std::string padding = maskedClientFrame(0x1, R"({"type":"padding","text":")" + std::string(40000, 'x') + "\"}");

// Apps that send their first frames right behind the upgrade request, before the 101
// has come back: those frames are handled, in order, by the same session every other
// app gets, with the same keep-alive rules. Pings come quickly here.
class EarlyFramesTest : public HubBinaryTest {
protected:
    static void SetUpTestSuite() {
        startServer({{"TANDREL_WS_PING_INTERVAL_MS", "500"}, {"TANDREL_WS_PONG_TIMEOUT_MS", "1000"}});
    }
    static unsigned short port() { return static_cast<unsigned short>(server->port()); }
};

// Where the early bytes wait when the session starts depends on how they came: in
// what the listener read past the request (one short write), in the TLS record
// OpenSSL has open (frames over several records), in a record read from the socket
// but not yet decrypted (a second write right behind the first, as a rule).
TEST_F(EarlyFramesTest, FramesSentWithTheUpgradeRequestAreAnsweredInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"request and frames in one write", {wsUpgradeRequest() + registerFrame("3101") + maskedClientFrame(0x1, probe)}},
        {"frames that fill several TLS records",
         {wsUpgradeRequest() + registerFrame("3102") + padding + maskedClientFrame(0x1, probe)}},
        {"frames in a second write", {wsUpgradeRequest(), registerFrame("3103") + maskedClientFrame(0x1, probe)}},
    };
    for (const Case& c : cases) {
        RawWsApp app(port(), c.writes);
        ASSERT_TRUE(app.ok()) << c.name << ": " << app.error();
        EXPECT_EQ(app.nextText(10s, true), R"({"type":"PING"})") << c.name;
        EXPECT_EQ(app.nextText(10s, true), R"({"type":"REGISTER 200"})") << c.name;
        EXPECT_EQ(app.nextText(10s, true), probeReply) << c.name;
        // The connection goes on as any other.
        ASSERT_TRUE(app.sendText(probe)) << c.name;
        EXPECT_EQ(app.nextText(10s, true), probeReply) << c.name;
    }
}

// The server pings every interval and ends a connection whose pong is overdue, however
// busy the app is otherwise: messages are no answer to a ping. (Frames over several
// records leave some inside OpenSSL when the session starts.)
TEST_F(EarlyFramesTest, AnEarlyFramesConnectionLivesByThePingsAndPongs) {
    RawWsApp app(port(), {wsUpgradeRequest() + padding + maskedClientFrame(0x1, probe)});
    ASSERT_TRUE(app.ok()) << app.error();
    EXPECT_EQ(app.nextText(10s, true), R"({"type":"PING"})");
    EXPECT_EQ(app.nextText(10s, true), probeReply);

    // Answering every ping keeps it open well past the pong deadline.
    int pings = 0;
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
        auto frame = app.next(100ms);
        if (!frame) continue;
        ASSERT_EQ(frame->opcode, 0x9) << frame->payload;
        ++pings;
        ASSERT_TRUE(app.send(maskedClientFrame(0xA, frame->payload)));
    }
    EXPECT_GE(pings, 3);
    ASSERT_TRUE(app.sendText(probe));
    EXPECT_EQ(app.nextText(10s, true), probeReply);

    // Messages every 200 ms but no pong: closed at the pong deadline.
    auto started = std::chrono::steady_clock::now();
    while (!app.closed() && std::chrono::steady_clock::now() - started < 10s) {
        app.sendText(probe);
        app.nextText(200ms, false);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(app.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
