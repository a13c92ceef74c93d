// The call-wake service against a real Asterisk: a pjsua phone calls an extension whose
// dialplan line is the provisioned AGI one, the app gets INCOMING_CALL, a second pjsua
// registers the extension's credentials (the woken app's SIP stack) and answers, and the
// caller and callee are bridged.
#include "tests/support/cloudsim.h"
#include "tests/support/real_pbx.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
using namespace std::chrono_literals;

// The next frame of this type (others skipped), parsed; null when none came in time.
Json nextOfType(WsTestClient& ws, const std::string& type, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = ws.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!frame) break;
        auto parsed = parseJson(frame->text);
        if (parsed && parsed->value("type", "") == type) return *parsed;
    }
    return nullptr;
}

const std::string token = "real-pbx-device-token-0123456789abcdef0123";

// A real PBX whose extension 1003 runs the provisioned AGI line towards a server, and
// an app registered for 1003 on that server.
struct RealPbxCallee {
    TestHome home;
    std::string agi = "127.0.0.1:" + std::to_string(freePort());
    std::unique_ptr<RealPbx> pbx;
    CloudSim cloud;
    std::unique_ptr<TandrelServer> server;
    WsTestClient app;

    explicit RealPbxCallee(const std::string& wakeSeconds = "30") {
        home.writeUsableConfig();
        pbx = std::make_unique<RealPbx>(
            RealPbxOptions{.confDir = home.asterisk(), .extraDialplan = "exten => 1003,1,AGI(agi://" + agi + ")"});
        TandrelOptions options;
        options.cloudUrl = cloud.baseUrl();
        options.ipLookupUrl = cloud.ipLookupUrl();
        options.env["TANDREL_AMI_ADDR"] = pbx->amiAddress();
        options.env["TANDREL_AGI_ADDR"] = agi;
        options.env["TANDREL_CALL_WAKE_TIMEOUT_S"] = wakeSeconds;
        server = std::make_unique<TandrelServer>(home, options);
    }
    bool ready() {
        if (!server->waitUntilServing() || !app.connect(static_cast<unsigned short>(server->port()))) return false;
        app.send(encodeJson(Json{{"type", "REGISTER"}, {"exten", "1003"}, {"device_token", token},
                                 {"device_type", "android"}, {"username", "carol@x.test"}, {"awake_status", "1"}}));
        return !nextOfType(app, "REGISTER 200", 10s).is_null();
    }
};

TEST(CallWakeRealPbxTest, ARealCallWakesTheAppRingsItsSipAccountAndBridgesTheCall) {
    REQUIRE_REAL_PBX();
    RealPbxCallee callee;
    ASSERT_TRUE(callee.ready()) << callee.server->process().stderrText();
    RealPbx& pbx = *callee.pbx;
    WsTestClient& app = callee.app;

    SipPhone alice(pbx, alicePhone());
    ASSERT_TRUE(alice.waitRegistered()) << alice.output();
    alice.call("1003");
    Json offer = nextOfType(app, "INCOMING_CALL", 15s);
    ASSERT_TRUE(offer.is_object()) << pbx.log();
    EXPECT_EQ(offer.value("exten", ""), "1003");
    EXPECT_EQ(offer.value("from", ""), "1001");
    const std::string uuid = offer.value("uuid", "");

    // The woken app registers the extension's SIP account and answers the call.
    app.send(encodeJson(Json{{"type", "CK_ANSWER"}, {"uuid", uuid}, {"device_token", token}}));
    EXPECT_EQ(nextOfType(app, "CK_ANSWER 200", 10s), Json({{"type", "CK_ANSWER 200"}, {"uuid", uuid}}));
    SipPhone carol(pbx, carolPhone());
    ASSERT_TRUE(carol.waitRegistered()) << carol.output();
    // Caller and callee bridged: both legs in one basic bridge.
    EXPECT_TRUE(pbx.waitForCli("core show channels", "2 active channels", 20s)) << pbx.cli("core show channels") << pbx.log();
    EXPECT_TRUE(pbx.waitForCli("bridge show all", "basic", 10s)) << pbx.cli("bridge show all");

    alice.hangup();
    EXPECT_EQ(nextOfType(app, "CALL_ENDED", 15s), Json({{"type", "CALL_ENDED"}, {"uuid", uuid}, {"reason", "answered"}}))
        << pbx.log();
    EXPECT_TRUE(pbx.waitForCli("core show channels", "0 active channels", 10s)) << pbx.cli("core show channels");
}

// How the caller hears a call the app declines, or one whose callee never registers.
TEST(CallWakeRealPbxTest, ADeclineSoundsBusyAndAWakeTimeOutUnavailable) {
    REQUIRE_REAL_PBX();
    struct Case {
        const char* name;
        bool declines;
        const char* sipFinal;  // the final answer the PBX sends the caller's phone
    };
    const Case cases[] = {{"declined on the call screen", true, "SIP/2.0 486 Busy Here"},
                          {"no contact within the wake time", false, "SIP/2.0 480 Temporarily Unavailable"}};
    RealPbxCallee callee("2");
    ASSERT_TRUE(callee.ready()) << callee.server->process().stderrText();
    callee.pbx->cli("pjsip set logger on");  // the SIP messages go to the PBX's log
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SipPhone alice(*callee.pbx, alicePhone());
        ASSERT_TRUE(alice.waitRegistered()) << alice.output();
        alice.call("1003");
        Json offer = nextOfType(callee.app, "INCOMING_CALL", 15s);
        ASSERT_TRUE(offer.is_object()) << callee.pbx->log();
        if (c.declines)
            callee.app.send(encodeJson(Json{{"type", "CK_HANGUP"}, {"uuid", offer.value("uuid", "")}, {"device_token", token}}));
        Json ended = nextOfType(callee.app, "CALL_ENDED", 15s);
        EXPECT_EQ(ended.value("reason", ""), c.declines ? "declined" : "timeout");
        EXPECT_TRUE(callee.pbx->waitForCli("core show channels", "0 active channels", 10s));
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (callee.pbx->log().find(c.sipFinal) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(callee.pbx->log().find(c.sipFinal), std::string::npos) << callee.pbx->log().substr(0, 20000);
    }
}

}  // namespace
