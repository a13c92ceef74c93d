// The call-wake service in the real binary: pbxsim places calls over FastAGI as the
// PBX runs the provisioned dialplan line, apps on "/ws" and the cloud stand-in are the
// callee's devices, and each call is followed from the alert to the caller's last
// answer.
#include "tests/api/api_fixture.h"
#include "tests/support/pbx_calls.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
using namespace std::chrono_literals;

// Zeros fill the token up to 40 characters, so "5101" becomes "tok-5101" and 32 zeros. Seeds that
// differ only in zeros at the end would give the same token.
std::string token(const std::string& seed) {
    std::string t = "tok-" + seed;
    while (t.size() < 40) t += '0';
    return t;
}

// A softphone app on "/ws" with one registration.
struct App {
    std::unique_ptr<WsTestClient> ws = std::make_unique<WsTestClient>();
    std::string exten, deviceToken, username;

    // Starts with a new client each time, so an app whose connection was closed can come back
    // under the same device token. The server speaks first, with a PING, which has to be read
    // before the answer to REGISTER. The result is false as soon as a step does not go as
    // expected.
    bool connectAndRegister(unsigned short port, const std::string& awake) {
        ws = std::make_unique<WsTestClient>();
        if (!ws->connect(port) || ws->nextText() != R"({"type":"PING"})") return false;
        ws->send(encodeJson(Json{{"type", "REGISTER"}, {"exten", exten}, {"device_token", deviceToken},
                                 {"device_type", "android"}, {"username", username}, {"awake_status", awake}}));
        return ws->nextText() == R"({"type":"REGISTER 200"})";
    }
    // The next frame of this type (others are skipped), parsed; null when none came.
    Json next(const std::string& type, std::chrono::milliseconds wait = 10s) {
        // The deadline is fixed once and each read gets only the time left, so skipped frames do
        // not prolong the wait.
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = ws->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!frame) break;
            auto parsed = parseJson(frame->text);
            // Frames of other types are dropped and cannot be asked for later, so a test has to
            // ask for frames in the order in which they arrive.
            if (parsed && parsed->value("type", "") == type) return *parsed;
        }
        return nullptr;
    }
};

// The PUSH_NOTIFY_DATA requests the cloud stand-in got for a user, as their data objects.
std::vector<Json> pushesTo(CloudSim& cloud, const std::string& username) {
    // The list is built anew from all requests on each call, in the order they arrived, so the
    // first entry for a user is the offer and the second the end of the call.
    std::vector<Json> found;
    for (const CloudRequest& r : cloud.requests()) {
        auto body = parseJson(r.body);
        if (r.path != "/api/pbx" || !body || body->value("action", "") != "PUSH_NOTIFY_DATA" ||
            body->value("notif_to", "") != username)
            continue;
        // notif_data is a string that itself holds JSON, so it is parsed a second time.
        if (auto data = parseJson(body->value("notif_data", ""))) found.push_back(*data);
    }
    return found;
}

std::vector<Json> waitForPushes(CloudSim& cloud, const std::string& username, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<Json> found;
    // Fetches before it looks at the clock, so the list is read at least once. When time runs out
    // it returns what there is, and the caller's check of the size reports the shortage.
    while ((found = pushesTo(cloud, username)).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    return found;
}

// Only the start of a command is compared, so "EXEC Dial PJSIP/5101" is found whatever contact and
// options follow it.
bool sent(const Json& state, const std::string& command) {
    for (const auto& c : state.at("commands"))
        if (c.get<std::string>().starts_with(command)) return true;
    return false;
}

// Creates user0 up to user(count-1), so count must exceed the highest number a test uses; with 0
// the statement would end after VALUES and be invalid.
std::string usersSql(int count) {
    std::string sql = "INSERT INTO users (username, name) VALUES ";
    for (int i = 0; i < count; ++i) sql += std::string(i ? "," : "") + "('user" + std::to_string(i) + "@x.test', 'U')";
    return sql;
}

class CallWakeTest : public ::testing::Test {
protected:
    // All 20 users are shared out among the tests: the table of calls starts at user0, the two
    // devices are user10 and user11, and the dropped calls use user12 and up. A new test needs
    // names of its own, as pushes are counted by user. The short wake time keeps the timeout case
    // to about three seconds.
    static void SetUpTestSuite() {
        ApiServerOptions options;
        options.seedSql = usersSql(20);
        options.env["TANDREL_CALL_WAKE_TIMEOUT_S"] = "3";
        suite.start(options);
    }
    static void TearDownTestSuite() { suite.stop(); }
    void SetUp() override { ASSERT_TRUE(suite.ready()) << suite.failure; }

    static unsigned short port() { return suite->port(); }
    static PbxSim& pbx() { return *suite->pbx(); }
    static std::string agi() { return suite->server().agiAddress(); }

    static inline SuiteServer suite;
};

// What happens while the service holds the caller.
enum class Meanwhile { Registers, Declines, CallerHangsUp, Nothing };

struct CallCase {
    const char* name;
    const char* exten;
    bool hasDevice;         // a registration for the extension exists
    bool connected;         // the app's connection stays open
    const char* awake;      // its AWAKE_STATUS
    Meanwhile meanwhile;
    const char* reason;     // CALL_ENDED "reason" ("" when nothing was alerted)
    const char* outcome;    // TANDREL_CALL_OUTCOME
    const char* cause;      // how the service hung up the caller ("" when it only closed)
};

TEST_F(CallWakeTest, EachRoadFromAlertToTheCallersLastAnswer) {
    // Each row has its own extension and, through n, its own user, so a device, contact or push
    // left by one row cannot be taken for the next one's.
    const CallCase cases[] = {
        {"connected and awake: rung once it registers", "5101", true, true, "1", Meanwhile::Registers, "answered",
         "ANSWERED", "16"},
        {"not connected: pushed, registers, rung", "5102", true, false, "", Meanwhile::Registers, "answered",
         "ANSWERED", "16"},
        {"declined on the call screen: busy", "5103", true, true, "1", Meanwhile::Declines, "declined", "DECLINED",
         "17"},
        {"caller hangs up while waiting", "5104", true, false, "0", Meanwhile::CallerHangsUp, "caller_gone", "", ""},
        {"no contact within the wake time", "5105", true, true, "1", Meanwhile::Nothing, "timeout", "TIMEOUT", "19"},
        {"no registered device: rung at once, unavailable", "5106", false, false, "", Meanwhile::Nothing, "",
         "NO_DEVICE", "20"},
    };
    int n = 0;
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = "user" + std::to_string(n++) + "@x.test";
        App app{.exten = c.exten, .deviceToken = token(c.exten), .username = user};
        if (c.hasDevice) {
            ASSERT_TRUE(app.connectAndRegister(port(), c.awake));
            // Closing the connection leaves the registration in place: the service still knows the
            // device but can reach it only by push.
            if (!c.connected) app.ws->close();
        }
        // A push is expected unless the app is both connected and awake. 5101 gets the live offer
        // alone; 5102 and 5104 are pushed because their connections are closed.
        const bool pushed = c.hasDevice && (!c.connected || std::string(c.awake) != "1");

        int id = placeCall(pbx(), {{"agi", agi()}, {"exten", c.exten}, {"from", "1001"}, {"from_name", "Bob & Co"},
                                   {"answer_ms", 100}, {"talk_ms", 100}});
        std::string uuid;
        // The offer on the open connection is the first place the call's uuid can be learned; for
        // a device without a connection it comes from the push below.
        if (c.hasDevice && c.connected) {
            Json offer = app.next("INCOMING_CALL");
            ASSERT_TRUE(offer.is_object());
            EXPECT_EQ(offer.value("exten", ""), c.exten);
            EXPECT_EQ(offer.value("from", ""), "1001");
            EXPECT_EQ(offer.value("from_name", ""), "Bob & Co");
            uuid = offer.value("uuid", "");
        }
        if (pushed) {
            auto pushes = waitForPushes(suite->cloud(), user, 1);
            ASSERT_EQ(pushes.size(), 1u);
            EXPECT_EQ(pushes[0].value("type", ""), "INCOMING_CALL");
            EXPECT_EQ(pushes[0].value("exten", ""), c.exten);
            // A device that is offered the call both ways must see the same uuid each time, or it
            // could not tell that it is one call.
            if (uuid.empty()) uuid = pushes[0].value("uuid", "");
            else EXPECT_EQ(pushes[0].value("uuid", ""), uuid);
        }
        if (c.hasDevice) EXPECT_EQ(uuid.size(), 36u);

        switch (c.meanwhile) {
        case Meanwhile::Registers:
            if (!c.connected) {
                // Woken by the push: the app connects, registers, and is offered the call.
                ASSERT_TRUE(app.connectAndRegister(port(), "1"));
                EXPECT_EQ(app.next("INCOMING_CALL").value("uuid", ""), uuid);
            }
            // The app's REGISTER on "/ws" is not enough for the phone to ring: the PBX also needs
            // a contact for the extension, which this supplies. The service dials only then.
            registerContact(pbx(), c.exten);
            break;
        case Meanwhile::Declines:
            app.ws->send(encodeJson(Json{{"type", "CK_HANGUP"}, {"uuid", uuid}, {"device_token", app.deviceToken}}));
            break;
        case Meanwhile::CallerHangsUp:
            // Gives the call time to get past EXEC Ringing, so that the caller leaves while the
            // service is waiting for a contact.
            std::this_thread::sleep_for(300ms);
            hangUpCaller(pbx(), id);
            break;
        case Meanwhile::Nothing:
            break;
        }

        Json end = waitForCallEnd(pbx(), id);
        // The service closes the connection itself in every row, even where the caller hung up
        // first.
        EXPECT_EQ(end.at("closed_by"), "server");
        EXPECT_EQ(end.at("hangup_cause"), c.cause);
        const Json& vars = end.at("variables");
        // The variable is missing, not empty, when the caller left before there was an outcome;
        // both read as "" here.
        EXPECT_EQ(vars.contains("TANDREL_CALL_OUTCOME") ? vars.at("TANDREL_CALL_OUTCOME").get<std::string>() : "",
                  c.outcome);
        EXPECT_EQ(sent(end, "EXEC Ringing"), c.hasDevice);
        // Dial is sent in two situations: a contact appeared in time, or there was no device to
        // wait for. A declined, abandoned or timed-out call must never reach it.
        EXPECT_EQ(sent(end, "EXEC Dial PJSIP/" + std::string(c.exten)),
                  c.meanwhile == Meanwhile::Registers || !c.hasDevice);
        if (c.meanwhile == Meanwhile::CallerHangsUp) {
            // The caller's final answer waits for our close: it must come at once.
            long long closeAfterHangup = end.at("closed_us").get<long long>() - end.at("caller_gone_us").get<long long>();
            // The times are in microseconds, so the limit is half a second.
            EXPECT_LT(closeAfterHangup, 500000);
        }

        if (!c.hasDevice) continue;
        // CALL_ENDED can arrive as a frame only where a connection is open at the end of the call,
        // either from the start or because the app came back after the push.
        if (c.connected || c.meanwhile == Meanwhile::Registers) {
            Json ended = app.next("CALL_ENDED");
            EXPECT_EQ(ended.value("uuid", ""), uuid);
            EXPECT_EQ(ended.value("reason", ""), c.reason);
        }
        if (pushed) {
            // A device that was pushed the offer is also pushed the end, even if it has connected
            // since. The object is compared whole, so it may hold nothing beyond these three
            // members.
            auto pushes = waitForPushes(suite->cloud(), user, 2);
            ASSERT_EQ(pushes.size(), 2u);
            EXPECT_EQ(pushes[1], Json({{"type", "CALL_ENDED"}, {"uuid", uuid}, {"reason", c.reason}}));
        }
        if (!c.connected && c.meanwhile != Meanwhile::Registers) {
            // A device that registers after its call ended is told at once.
            ASSERT_TRUE(app.connectAndRegister(port(), "1"));
            Json ended = app.next("CALL_ENDED");
            EXPECT_EQ(ended.value("uuid", ""), uuid);
            EXPECT_EQ(ended.value("reason", ""), c.reason);
        }
    }
}

TEST_F(CallWakeTest, TwoDevicesOneAnswersTheOtherIsToldItWasAnsweredElsewhere) {
    App phone{.exten = "5201", .deviceToken = token("phone"), .username = "user10@x.test"};
    App tablet{.exten = "5201", .deviceToken = token("tablet"), .username = "user11@x.test"};
    ASSERT_TRUE(phone.connectAndRegister(port(), "1"));
    ASSERT_TRUE(tablet.connectAndRegister(port(), "1"));
    int id = placeCall(pbx(), {{"agi", agi()}, {"exten", "5201"}, {"answer_ms", 100}, {"talk_ms", 300}});
    std::string uuid = phone.next("INCOMING_CALL").value("uuid", "");
    // Both devices are offered the same call under one uuid, and the answer and the decline below
    // refer to it.
    ASSERT_EQ(tablet.next("INCOMING_CALL").value("uuid", ""), uuid);

    phone.ws->send(encodeJson(Json{{"type", "CK_ANSWER"}, {"uuid", uuid}, {"device_token", phone.deviceToken}}));
    EXPECT_EQ(phone.next("CK_ANSWER 200"), Json({{"type", "CK_ANSWER 200"}, {"uuid", uuid}}));
    EXPECT_EQ(tablet.next("CALL_ENDED"), Json({{"type", "CALL_ENDED"}, {"uuid", uuid}, {"reason", "answered_elsewhere"}}));
    // A decline from the other device after the answer changes nothing.
    tablet.ws->send(encodeJson(Json{{"type", "CK_HANGUP"}, {"uuid", uuid}, {"device_token", tablet.deviceToken}}));
    // The contact comes after the tablet's decline. If the decline still counted, the call would
    // end as declined and this contact would change nothing.
    registerContact(pbx(), "5201");

    Json end = waitForCallEnd(pbx(), id);
    EXPECT_EQ(end.at("variables").value("TANDREL_CALL_OUTCOME", ""), "ANSWERED");
    EXPECT_EQ(phone.next("CALL_ENDED"), Json({{"type", "CALL_ENDED"}, {"uuid", uuid}, {"reason", "answered"}}));
    // The tablet already had its CALL_ENDED when the phone answered; the real end of the call,
    // which the phone has just heard of, must not send it another.
    EXPECT_TRUE(tablet.next("CALL_ENDED", 500ms).is_null());  // told once
}

TEST_F(CallWakeTest, ThePbxClosingOrFallingSilentAtAnyStepEndsTheCallAndTellsTheDevice) {
    struct Drop {
        const char* name;
        Json plan;
        bool alerted;
    };
    // drop_after_commands counts the commands the PBX takes before it closes: with 0 it closes
    // before the first, with 1 at EXEC Ringing, with 2 during the wait for a contact. The device
    // has been alerted in all of these, but not when the environment itself is cut short.
    const Drop drops[] = {
        {"in the middle of the environment", {{"drop_mid_environment", true}}, false},
        {"right after the environment", {{"drop_after_commands", 0}}, true},
        {"at EXEC Ringing", {{"drop_after_commands", 1}}, true},
        {"while waiting for a contact", {{"drop_after_commands", 2}}, true},
    };
    int n = 0;
    for (const Drop& d : drops) {
        SCOPED_TRACE(d.name);
        const std::string exten = "530" + std::to_string(n);
        // n is raised only here, after the extension has been made from it, so the first pass uses
        // 5300 with user12 and the last 5303 with user15.
        App app{.exten = exten, .deviceToken = token(exten), .username = "user1" + std::to_string(2 + n++) + "@x.test"};
        ASSERT_TRUE(app.connectAndRegister(port(), "1"));
        Json plan = d.plan;
        plan["agi"] = agi();
        plan["exten"] = exten;
        placeCall(pbx(), plan);
        if (d.alerted) {
            std::string uuid = app.next("INCOMING_CALL").value("uuid", "");
            EXPECT_EQ(app.next("CALL_ENDED"), Json({{"type", "CALL_ENDED"}, {"uuid", uuid}, {"reason", "caller_gone"}}));
        } else {
            // An environment that never ended must not alert anyone, so the app has to stay silent
            // for the whole second.
            EXPECT_TRUE(app.next("INCOMING_CALL", 1s).is_null());
        }
    }
    // A PBX that stops answering (here after EXEC Ringing) ends the call within the
    // command's time limit.
    {
        App silent{.exten = "5308", .deviceToken = token("5308"), .username = "user18@x.test"};
        ASSERT_TRUE(silent.connectAndRegister(port(), "1"));
        int id = placeCall(pbx(), {{"agi", agi()}, {"exten", "5308"}, {"silent_after_commands", 1}});
        std::string uuid = silent.next("INCOMING_CALL").value("uuid", "");
        // The PBX keeps its connection open here, so the end comes only when the command's time
        // limit has run out. The wait is therefore longer than the usual ten seconds.
        EXPECT_EQ(silent.next("CALL_ENDED", 15s),
                  Json({{"type", "CALL_ENDED"}, {"uuid", uuid}, {"reason", "caller_gone"}}));
        EXPECT_EQ(waitForCallEnd(pbx(), id).at("closed_by"), "server");
    }
    // A dial the PBX drops in the middle: the service closes too, and serves the next call.
    App app{.exten = "5309", .deviceToken = token("5309"), .username = "user19@x.test"};
    ASSERT_TRUE(app.connectAndRegister(port(), "1"));
    // With the contact registered before the call, the service finds it without a wait and goes on
    // to Dial, which is the command the drop after three commands hits.
    registerContact(pbx(), "5309");
    int dropped = placeCall(pbx(), {{"agi", agi()}, {"exten", "5309"}, {"drop_after_commands", 3}});
    EXPECT_EQ(waitForCallEnd(pbx(), dropped).at("closed_by"), "sim");
    EXPECT_EQ(app.next("CALL_ENDED").value("reason", ""), "caller_gone");
    // The same extension, device and contact are used again, so this call succeeds only if the
    // dropped one left nothing behind that blocks it.
    int next = placeCall(pbx(), {{"agi", agi()}, {"exten", "5309"}, {"answer_ms", 50}, {"talk_ms", 50}});
    EXPECT_EQ(waitForCallEnd(pbx(), next).at("variables").value("TANDREL_CALL_OUTCOME", ""), "ANSWERED");
}

// Also with the call ending in the dialplan, as for an operator who adds a priority 2.
TEST(CallWakeLimitTest, BeyondTheConcurrencyBoundACallIsRungAtOnce) {
    ApiServerOptions options;
    options.seedSql = usersSql(2);
    // The first call alone uses up the bound as long as it waits for a contact, and none is ever
    // registered for 5401.
    options.env["TANDREL_AGI_MAX_CALLS"] = "1";
    options.env["TANDREL_CALL_END"] = "dialplan";
    // The first call must still be waiting when its caller hangs up at the end of the test, after
    // the second call and the half second of silence. With a much shorter time it would end as a
    // timeout and not as caller_gone.
    options.env["TANDREL_CALL_WAKE_TIMEOUT_S"] = "5";
    ApiServer api(options);
    App first{.exten = "5401", .deviceToken = token("5401"), .username = "user0@x.test"};
    App second{.exten = "5402", .deviceToken = token("5402"), .username = "user1@x.test"};
    ASSERT_TRUE(first.connectAndRegister(api.port(), "1"));
    ASSERT_TRUE(second.connectAndRegister(api.port(), "1"));
    const std::string agi = api.server().agiAddress();
    int waking = placeCall(*api.pbx(), {{"agi", agi}, {"exten", "5401"}});
    // Having the offer proves that the service holds the first call, so the second one is certain
    // to find the bound reached.
    ASSERT_FALSE(first.next("INCOMING_CALL").is_null());
    int over = placeCall(*api.pbx(), {{"agi", agi}, {"exten", "5402"}});
    Json end = waitForCallEnd(*api.pbx(), over);
    EXPECT_FALSE(sent(end, "EXEC Ringing"));
    EXPECT_TRUE(sent(end, "EXEC Dial PJSIP/5402"));
    EXPECT_TRUE(second.next("INCOMING_CALL", 500ms).is_null());
    // Nothing could be reached: the outcome is set and the call goes back to the dialplan.
    EXPECT_EQ(end.at("variables").value("TANDREL_CALL_OUTCOME", ""), "NO_DEVICE");
    // With the end left to the dialplan the service sets the outcome but does not hang up, so
    // there is no cause, unlike the NO_DEVICE row of the table above.
    EXPECT_EQ(end.at("hangup_cause"), "");
    EXPECT_EQ(end.at("closed_by"), "server");
    hangUpCaller(*api.pbx(), waking);
    EXPECT_EQ(first.next("CALL_ENDED").value("reason", ""), "caller_gone");
}

// The next frame's "type", whatever it is; "" when none came.
std::string nextType(App& app) {
    // Takes the very next frame and skips nothing, unlike App::next, so an unexpected frame in
    // between makes the comparison fail.
    auto frame = app.ws->next(10s);
    auto parsed = frame ? parseJson(frame->text) : std::nullopt;
    return parsed ? parsed->value("type", "") : "";
}

// An ended call's `incomingcalls` entries answer CK_ANSWER while the call is kept, and
// are gone once its retention is over, with no other call coming to clear them.
TEST(CallWakeRetentionTest, AnEndedCallLeavesTheListWhenItsRetentionIsOver) {
    ApiServerOptions options;
    options.seedSql = usersSql(2);
    // Two seconds leave time for the first CK_ANSWER right after the end of the call, and the
    // three-second sleep below is safely past them.
    options.env["TANDREL_CALL_ENDED_KEEP_S"] = "2";
    ApiServer api(options);
    App phone{.exten = "5501", .deviceToken = token("5501-phone"), .username = "user0@x.test"};
    App late{.exten = "5501", .deviceToken = token("5501-late"), .username = "user1@x.test"};
    ASSERT_TRUE(phone.connectAndRegister(api.port(), "1"));
    // This device registers and then closes, so it belongs to the call but never hears of its end
    // while the call is kept.
    ASSERT_TRUE(late.connectAndRegister(api.port(), "0"));
    late.ws->close();
    int id = placeCall(*api.pbx(), {{"agi", api.server().agiAddress()}, {"exten", "5501"}});
    std::string uuid = phone.next("INCOMING_CALL").value("uuid", "");
    ASSERT_EQ(uuid.size(), 36u);
    hangUpCaller(*api.pbx(), id);
    ASSERT_EQ(phone.next("CALL_ENDED").value("reason", ""), "caller_gone");

    // CK_ANSWER is answered once per entry it finds; CK_HANGUP always is, after it.
    auto answerThenHangUp = [&] {
        // CK_HANGUP serves as a marker. CK_ANSWER gets no reply when it finds no entry, so if the
        // first reply is "CK_HANGUP 200", the missing answer is proved without waiting for a
        // timeout.
        for (const char* type : {"CK_ANSWER", "CK_HANGUP"})
            phone.ws->send(encodeJson(Json{{"type", type}, {"uuid", uuid}, {"device_token", phone.deviceToken}}));
    };
    answerThenHangUp();
    EXPECT_EQ(nextType(phone), "CK_ANSWER 200");
    EXPECT_EQ(nextType(phone), "CK_HANGUP 200");

    std::this_thread::sleep_for(3s);
    answerThenHangUp();
    EXPECT_EQ(nextType(phone), "CK_HANGUP 200");
    // A device that registers now is no longer told of the call.
    ASSERT_TRUE(late.connectAndRegister(api.port(), "1"));
    // The same marker again: a CALL_ENDED sent on registration would be read before this reply and
    // fail the check.
    late.ws->send(encodeJson(Json{{"type", "CK_HANGUP"}, {"uuid", uuid}, {"device_token", late.deviceToken}}));
    EXPECT_EQ(nextType(late), "CK_HANGUP 200");
}

TEST(CallWakeStartupTest, AnAgiAddressThatCannotBeBoundStopsStartUp) {
    TestHome home;
    home.writeUsableConfig();
    CloudSim cloud;
    TandrelOptions options;
    options.cloudUrl = cloud.baseUrl();
    options.ipLookupUrl = cloud.ipLookupUrl();
    options.env["TANDREL_AGI_ADDR"] = "192.0.2.1:8181";  // not an address of this host
    TandrelServer server(home, options);
    auto status = server.waitForExit();
    // Without a value the server was still running when the wait ended, so it would have started
    // despite the address.
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The exit alone could have another cause; the text on stderr ties it to the address that
    // could not be bound.
    EXPECT_NE(server.process().stderrText().find("listen tcp 192.0.2.1:8181"), std::string::npos)
        << server.process().stderrText();
}

}  // namespace
