// The hub in process: the real HTTPS listener and hub sessions, a WebSocket client
// over TLS, and a test database for the registrations. Covers the envelope
// (first PING, ignored frames, frame types), the registration handlers, clean-up,
// the call-screen and call-control messages, the directory pages and broadcasts.
#include "hub/call_control_ops.h"
#include "hub/call_screen.h"
#include "hub/session_dispatch.h"
#include "hub/ws_hub.h"

#include "core/settings.h"
#include "core/state.h"
#include "net/connection_slot.h"
#include "net/server.h"
#include "store/db.h"
#include "store/extensions.h"
#include "store/registered.h"
#include "tests/support/certs.h"
#include "tests/support/child_process.h"
#include "tests/support/silent_ws_app.h"
#include "tests/support/test_database.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {
using namespace std::chrono_literals;

// Serves as an end marker. It gets a reply even though its token matches no registration, so it
// can follow another message without changing stored state. No test may register this token, or
// the probe would start altering that test's data.
const std::string probe = R"({"type":"AWAKE_STATUS","status":"1","device_token":"probe-token-that-nobody-registers"})";
const std::string probeReply = R"({"type":"AWAKE_STATUS 200"})";

// Pads the seed with '0' to 40 characters, so "move" becomes "move" plus 36 zeros; a seed of 40 or
// more comes back unchanged. Test tokens need this length because the hub drops short tokens at a
// later REGISTER, as the "short12345" case below shows.
std::string token(const std::string& seed) {
    std::string t = seed;
    while (t.size() < 40) t += '0';
    return t;
}

// The text is pasted together without escaping, so the arguments must not contain quotes or
// backslashes. `extra` lands right after the username's closing quote and therefore has to begin
// with a comma, as in `,"awake_status":"1"`.
std::string registerText(const std::string& exten, const std::string& deviceToken, const std::string& username,
                         const std::string& extra = "") {
    return R"({"type":"REGISTER","exten":")" + exten + R"(","device_token":")" + deviceToken +
           R"(","device_type":"ios","username":")" + username + "\"" + extra + "}";
}

std::vector<WSRegister> registrationsWithToken(const std::string& deviceToken) {
    return findAllRegisteredWithDeviceToken(deviceToken);
}

// Reads the row straight from the database, so a test can compare it with what the in-memory
// lookups say. `columns` is spliced into the SQL and must be a fixed list written in the test; the
// extension and token are bound as parameters.
std::string dbRow(const std::string& exten, const std::string& deviceToken, const std::string& columns) {
    auto rows = dbQuery("SELECT " + columns + " FROM registered WHERE exten = ? AND device_token = ?",
                        {exten, deviceToken});
    // A failed query and an empty result both give "<no row>".
    if (!rows || rows->empty()) return "<no row>";
    std::string out;
    for (size_t i = 0; i < (*rows)[0].size(); ++i) {
        if (i) out += "|";
        // NULL is spelled out so that it differs from an empty string. Two columns holding "alice"
        // and NULL give "alice|NULL".
        out += (*rows)[0].text(i).value_or("NULL");
    }
    return out;
}

// Polls on the calling thread every 20 ms, for state that the server changes on its own threads.
// The predicate may run many times, so it must have no side effects.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return predicate();
}

class HubTest : public ::testing::Test {
protected:
    // Runs once for the whole suite: the tests share one database, one hub and one listener. The
    // port and certificate directory are put in place before the start calls.
    static void SetUpTestSuite() {
        database = std::make_unique<TestDatabase>();
        Settings changed = settings();
        // Port 0 lets the system choose a free port, so the suite does not collide with a running
        // server. The number actually bound is read back through httpsListeningPort().
        changed.httpsPort = 0;
        setSettings(changed);
        {
            // The inner block releases the exclusive state lock before the hub and the listener
            // are started.
            auto lock = lockStateExclusive();
            coreState().config["cert_dir"] = testCertificates().dir;
        }
        startHub();
        auto started = startWSServerTLS();
        ASSERT_TRUE(started.has_value()) << started.error().message;
        port = httpsListeningPort();
    }
    static void TearDownTestSuite() { database.reset(); }

    // Empties the in-memory lists but not the database, whose rows outlive a single test. That is
    // why the tests use different token seeds, and why a test must not assume an empty table.
    void SetUp() override {
        auto lock = lockStateExclusive();
        registeredLocked().clear();
        clearExtensionsLocked();
        incomingCallsLocked().clear();
    }
    // The installed ops may hold references to locals of the test that just ended, so they are
    // replaced here. The keep-alive values go back to 30 s because some tests shorten them to
    // milliseconds and the hub is shared.
    void TearDown() override {
        setCallControlOps({});
        setKeepAlive(30s, 30s);
    }

    // A connected client whose first frame (the PING) was checked.
    std::unique_ptr<WsTestClient> connected() {
        auto client = std::make_unique<WsTestClient>();
        // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return
        // void. A failed connect is recorded, and the caller still gets a client object.
        EXPECT_TRUE(client->connect(port)) << client->error();
        // Taking the PING off here lets the tests treat the next frame they read as the answer to
        // their own message.
        auto first = client->next();
        EXPECT_TRUE(first && first->text == R"({"type":"PING"})" && !first->binary);
        return client;
    }

    // Sends and returns the next frame's text.
    static std::string ask(WsTestClient& client, const std::string& text, bool binary = false) {
        // Reads exactly one frame, so this suits requests with a single reply. Any further reply
        // would stay queued and be taken for the answer to the next question; answersTo() is the
        // one to use when the number of replies matters.
        EXPECT_TRUE(client.send(text, binary));
        return client.nextText();
    }

    // The frames answered to `text`, up to the probe's reply (which proves the handler
    // ran to the end and the connection still reads).
    static std::vector<std::string> answersTo(WsTestClient& client, const std::string& text, bool binary = false) {
        // Both messages go out before anything is read. This relies on the hub handling one
        // connection's messages in order: whatever arrives ahead of the probe's reply belongs to
        // `text`.
        EXPECT_TRUE(client.send(text, binary));
        EXPECT_TRUE(client.send(probe));
        std::vector<std::string> answers;
        for (;;) {
            std::string next = client.nextText();
            if (next == probeReply || next == "<none>") break;
            answers.push_back(next);
        }
        return answers;
    }

    // Static because the suite set-up fills them once for all tests. The database sits behind a
    // pointer so that the suite tear-down can end it at a definite moment.
    static inline std::unique_ptr<TestDatabase> database;
    static inline unsigned short port = 0;
};

TEST_F(HubTest, IgnoredFramesGetNoReplyAndLeaveEveryConnectionOpen) {
    auto client = connected();
    auto other = connected();
    // Valid JSON with an unknown type and 1,048,576 bytes of padding. It is still under the
    // message limit, so it must be ignored like a small frame and not close the connection.
    const std::string megabyte = R"({"type":"NOPE","pad":")" + std::string(1 << 20, 'a') + "\"}";
    // The list mixes text that is not JSON, JSON that is not an object, types that are not strings
    // or differ in case, and known types with missing or wrongly typed members. The complete
    // CK_ANSWER is silent for another reason: SetUp emptied the incoming calls, so no entry
    // matches it.
    const std::vector<std::string> ignored = {
        "hello", "[1,2]", "", "null", R"({"type":5})", R"({"type":"register"})", R"({"type":"PONG"})",
        R"({"type":"SIP_RING","uuid":"a1"})", R"({"type":"CK_ANSWER","uuid":"a1","device_token":"T"})",
        R"({"type":"CK_ANSWER","uuid":"a1"})", R"({"type":"AMI_PARK"})", R"({"type":"AMI_PARK","channel":7})",
        R"({"type":"AMI_CORESHOWCHANNELS"})", R"({"type":"AMI_REDIRECT","channel":"c","exten":"1","context":"x"})",
        "{\"type\":", megabyte,
    };
    for (const std::string& frame : ignored)
        EXPECT_EQ(answersTo(*client, frame), std::vector<std::string>{}) << frame.substr(0, 60);
    // Text frames must be UTF-8 (the WebSocket layer enforces it); a binary frame may carry anything.
    EXPECT_EQ(answersTo(*client, "{\"type\":\"\xff\xfe\"}", true), std::vector<std::string>{});
    // A second connection that sent none of these frames must still be served too.
    EXPECT_EQ(ask(*other, probe), probeReply);
    EXPECT_FALSE(client->closedByPeer());
}

TEST_F(HubTest, RepliesKeepTheFrameTypeOnlyForUnregisterAndInvite) {
    auto client = connected();
    struct Case {
        std::string text;
        bool binary;
        std::string reply;
        bool replyBinary;
    };
    // The first UNREGISTER names nothing and the third lacks a token, so both get 500, while the
    // second names a pair nobody registered and still gets 200. REGISTER and the probe show the
    // other rule: a binary request is answered with a text frame.
    const std::vector<Case> cases = {
        {R"({"type":"UNREGISTER"})", true, R"({"type":"UNREGISTER 500"})", true},
        {R"({"type":"UNREGISTER","exten":"9","device_token":"none"})", true, R"({"type":"UNREGISTER 200"})", true},
        {R"({"type":"UNREGISTER","exten":"9"})", false, R"({"type":"UNREGISTER 500"})", false},
        {R"({"type":"INVITE"})", true, R"({"type":"INVITE 200"})", true},
        {R"({"type":"INVITE"})", false, R"({"type":"INVITE 200"})", false},
        {R"({"type":"REGISTER"})", true, R"({"type":"REGISTER 500"})", false},
        {probe, true, probeReply, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client->send(c.text, c.binary));
        // next() instead of nextText(), because the check needs the frame's binary flag as well as
        // its text.
        auto frame = client->next();
        ASSERT_TRUE(frame) << c.text;
        EXPECT_EQ(frame->text, c.reply) << c.text;
        EXPECT_EQ(frame->binary, c.replyBinary) << c.text;
    }
}

TEST_F(HubTest, RegisterStoresTheConnectionAndMovesATokenBetweenUsers) {
    auto client = connected();
    const std::string t = token("move");
    EXPECT_EQ(ask(*client, registerText("1001", t, "alice", R"(,"contact_host":"10.0.0.5","awake_status":"1")")),
              R"({"type":"REGISTER 200"})");
    auto mine = registrationsWithToken(t);
    ASSERT_EQ(mine.size(), 1u);
    // The IPv4 peer in dotted form, also on the dual-stack listener.
    EXPECT_EQ(mine[0].Remote_Addr, client->localAddress());
    // The contact host and awake status come from the message, the address from the connection
    // itself, and register_status becomes 1 through the REGISTER.
    EXPECT_EQ(dbRow("1001", t, "username, remote_addr, contact_host, register_status, awake_status"),
              "alice|" + client->localAddress() + "|10.0.0.5|1|1");
    // Position -1 means that no client was found; a null connection must give that result and not
    // match an entry.
    EXPECT_EQ(findClientByConn(nullptr).position, -1);

    // A second extension of the same user is a second registration; another user takes the token.
    EXPECT_EQ(ask(*client, registerText("1002", t, "alice")), R"({"type":"REGISTER 200"})");
    EXPECT_EQ(registrationsWithToken(t).size(), 2u);
    EXPECT_EQ(ask(*client, registerText("1001", t, "bob")), R"({"type":"REGISTER 200"})");
    mine = registrationsWithToken(t);
    // The two registrations of alice shrink to one. The takeover removes the token from the old
    // user altogether, including extension 1002, which bob's message did not mention.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].Username, "bob");
    EXPECT_EQ(dbRow("1002", t, "username"), "<no row>");
    EXPECT_EQ(dbRow("1001", t, "username"), "bob");
}

TEST_F(HubTest, IncompleteOrOversizedRegisterAnswers500OnceButStillMovesTheToken) {
    auto client = connected();
    const std::string t = token("incomplete");
    ASSERT_EQ(ask(*client, registerText("1001", t, "dave")), R"({"type":"REGISTER 200"})");

    // Lacks device_type and names a different user than the stored one. The 500 does not undo the
    // takeover: dave's registration is gone afterwards from memory and table, and none for carol
    // replaces it.
    const std::string withoutType =
        R"({"type":"REGISTER","exten":"1001","device_token":")" + t + R"(","username":"carol"})";
    // answersTo() rather than ask(), so that a second 500 for the same message would show up as an
    // extra list entry.
    EXPECT_EQ(answersTo(*client, withoutType), std::vector<std::string>{R"({"type":"REGISTER 500"})"});
    EXPECT_TRUE(registrationsWithToken(t).empty());
    EXPECT_EQ(dbRow("1001", t, "username"), "<no row>");

    // Values the table cannot hold would make every later save fail: refused instead.
    const std::string longToken(129, 'L');
    EXPECT_EQ(answersTo(*client, registerText("1001", longToken, "carol")),
              std::vector<std::string>{R"({"type":"REGISTER 500"})"});
    // "yes" has three characters and the column holds two. REGISTER refuses such a value, whereas
    // an AWAKE_STATUS message shortens it, as a later test shows.
    EXPECT_EQ(answersTo(*client, registerText("1001", t, "carol", R"(,"awake_status":"yes")")),
              std::vector<std::string>{R"({"type":"REGISTER 500"})"});
    EXPECT_TRUE(registrationsWithToken(longToken).empty());
    // A complete message with the same token succeeds afterwards, so the refused ones left nothing
    // behind that blocks a save.
    EXPECT_EQ(ask(*client, registerText("1001", t, "carol")), R"({"type":"REGISTER 200"})");
    EXPECT_EQ(dbRow("1001", t, "username"), "carol");
}

TEST_F(HubTest, RepeatedRegisterKeepsNameAndPhotoAndShortTokensGoNextTime) {
    auto client = connected();
    const std::string t = token("repeat");
    ASSERT_EQ(ask(*client, registerText("1001", t, "erin", R"(,"name":"Erin","photo":"e.png")")),
              R"({"type":"REGISTER 200"})");
    ASSERT_EQ(ask(*client, R"({"type":"UNREGISTER","exten":"1001","device_token":")" + t + "\"}"),
              R"({"type":"UNREGISTER 200"})");
    // UNREGISTER keeps the row and just sets its status to 0. That surviving registration is what
    // the next REGISTER finds.
    EXPECT_EQ(dbRow("1001", t, "register_status"), "0");
    ASSERT_EQ(ask(*client, registerText("1001", t, "erin", R"(,"name":"Other","photo":"o.png")")),
              R"({"type":"REGISTER 200"})");
    auto match = findRegistered("1001", t);
    ASSERT_TRUE(match.registration);
    // The first name and photo win: "Other" and "o.png" are dropped because the registration
    // already had values. Only the status changes, from 0 back to 1.
    EXPECT_EQ(match.registration->Name, "Erin");
    EXPECT_EQ(match.registration->Photo, "e.png");
    EXPECT_EQ(match.registration->Register_Status, 1);
    EXPECT_EQ(dbRow("1001", t, "register_status"), "1");

    // A ten-character token is accepted and stored like any other at first.
    EXPECT_EQ(ask(*client, registerText("1003", "short12345", "erin")), R"({"type":"REGISTER 200"})");
    EXPECT_TRUE(findRegistered("1003", "short12345").registration);
    EXPECT_EQ(dbRow("1003", "short12345", "username"), "erin");
    auto other = connected();
    // The REGISTER of an unrelated user, token and connection is what removes the short token,
    // from memory and from the table alike.
    EXPECT_EQ(ask(*other, registerText("1004", token("other"), "frank")), R"({"type":"REGISTER 200"})");
    EXPECT_FALSE(findRegistered("1003", "short12345").registration);
    EXPECT_EQ(dbRow("1003", "short12345", "username"), "<no row>");
}

TEST_F(HubTest, AwakeStatusSetsEveryRegistrationOfTheToken) {
    auto client = connected();
    const std::string t = token("awake"), u = token("untouched");
    // Two extensions share token t and the third has u. All start with an explicit "0", so the
    // later "1" can only come from the AWAKE_STATUS message, and u shows that other tokens are
    // left alone.
    for (auto [exten, deviceToken] : {std::pair{"1001", t}, {"1002", t}, {"1003", u}})
        ASSERT_EQ(ask(*client, registerText(exten, deviceToken, "gina", R"(,"awake_status":"0")")),
                  R"({"type":"REGISTER 200"})");
    EXPECT_EQ(ask(*client, R"({"type":"AWAKE_STATUS","status":"1","device_token":")" + t + "\"}"),
              R"({"type":"AWAKE_STATUS 200"})");
    EXPECT_EQ(dbRow("1001", t, "awake_status"), "1");
    EXPECT_EQ(dbRow("1002", t, "awake_status"), "1");
    EXPECT_EQ(dbRow("1003", u, "awake_status"), "0");
    // Without a status and a token there is nothing to set, yet the answer is still 200.
    EXPECT_EQ(ask(*client, R"({"type":"AWAKE_STATUS"})"), R"({"type":"AWAKE_STATUS 200"})");

    // A mark longer than the two-character column keeps its first two characters.
    for (auto [sent, kept] : {std::pair{"awake", "aw"}, {"\u00e9t\u00e9", "\xc3\xa9t"}}) {
        // The cut counts characters, not bytes. "awake" becomes "aw"; in the second value the
        // first letter takes two bytes (C3 A9), so two characters make three bytes, and cutting
        // after two bytes would lose the "t".
        EXPECT_EQ(ask(*client, std::string(R"({"type":"AWAKE_STATUS","status":")") + sent + R"(","device_token":")" +
                                   t + "\"}"),
                  R"({"type":"AWAKE_STATUS 200"})");
        EXPECT_EQ(dbRow("1001", t, "awake_status"), kept);
        // Checks the in-memory copy of the token's other extension, so both stores and both
        // registrations must hold the same shortened value.
        EXPECT_EQ(findRegistered("1002", t).registration->Awake_Status, kept);
    }
}

TEST_F(HubTest, CleanUpTouchesOnlyItsOwnConnection) {
    auto first = connected();
    auto second = connected();
    const std::string t = token("cleanup");
    // Both connections register the same token under different extensions. Clean-up that went by
    // token alone would therefore also hit the second connection, which is still open.
    ASSERT_EQ(ask(*first, registerText("2001", t, "hank")), R"({"type":"REGISTER 200"})");
    ASSERT_EQ(ask(*second, registerText("2002", t, "hank")), R"({"type":"REGISTER 200"})");
    const std::string secondAddress = second->localAddress();

    first->close();
    // The registration survives its connection: its address is blanked and the entry stays. The
    // server notices the close on its own time, hence the wait.
    EXPECT_TRUE(eventually([&] {
        auto r = findRegistered("2001", t).registration;
        return r && r->Remote_Addr.empty();
    }));
    // value_or turns a missing registration into a failed comparison instead of a read through an
    // empty optional.
    EXPECT_EQ(findRegistered("2002", t).registration.value_or(WSRegister{}).Remote_Addr, secondAddress);
    // The remaining connection with the same token is still listed and reachable.
    EXPECT_TRUE(eventually([&] {
        int carrying = 0;
        for (const WSClient& c : allClients()) carrying += c.device_token == t;
        return carrying == 1;
    }));
    // The return value is the number of connections reached: 1, because the closed one no longer
    // counts.
    EXPECT_EQ(sendTextToDeviceToken(t, R"({"type":"DISJOINED","hostname":"h"})"), 1);
    EXPECT_EQ(second->nextText(), R"({"type":"DISJOINED","hostname":"h"})");

    auto byExten = findClientsByExten("2002");
    ASSERT_EQ(byExten.size(), 1u);
    EXPECT_EQ(byExten[0].Device_Token, t);
    EXPECT_TRUE(findClientsByExten("99999").empty());
}

TEST_F(HubTest, AUsersOpenConnectionsAreTheOnesAtItsRegistrations) {
    auto phone = connected();
    // Stays connected without registering, so its address must not show up in either user's list.
    auto unregistered = connected();
    auto tablet = connected();
    auto other = connected();
    ASSERT_EQ(ask(*phone, registerText("3001", token("ivy-phone"), "ivy")), R"({"type":"REGISTER 200"})");
    ASSERT_EQ(ask(*tablet, registerText("3002", token("ivy-tablet"), "ivy")), R"({"type":"REGISTER 200"})");
    ASSERT_EQ(ask(*other, registerText("3003", token("jack"), "jack")), R"({"type":"REGISTER 200"})");
    auto addressesOf = [](const std::string& username) {
        std::vector<std::string> addresses;
        for (const WsConn& conn : openConnectionsOfUser(username)) addresses.push_back(conn->remoteAddress());
        return addresses;
    };
    // The vectors are compared element by element, so the order matters too: the phone registered
    // first and comes first.
    EXPECT_EQ(addressesOf("ivy"), (std::vector<std::string>{phone->localAddress(), tablet->localAddress()}));
    EXPECT_EQ(addressesOf("jack"), std::vector<std::string>{other->localAddress()});
    EXPECT_TRUE(addressesOf("nobody").empty());
    // A closed connection is no longer one of them, though its registration stays.
    tablet->close();
    EXPECT_TRUE(eventually([&] { return addressesOf("ivy") == std::vector<std::string>{phone->localAddress()}; }));
    EXPECT_TRUE(findRegistered("3002", token("ivy-tablet")).registration);
}

TEST_F(HubTest, CallScreenReplies) {
    auto client = connected();
    {
        auto lock = lockStateExclusive();
        // Two entries share both uuid and token, and a third has the same uuid with another token.
        // This makes matching by uuid and token give 2, and matching by uuid alone give 3.
        incomingCallsLocked() = {{"a1", "T", 0, 0}, {"a1", "T", 0, 0}, {"a1", "U", 0, 0}};
    }
    // CK_ANSWER sends one reply for each matching entry, so the duplicate yields two identical
    // frames.
    EXPECT_EQ(answersTo(*client, R"({"type":"CK_ANSWER","uuid":"a1","device_token":"T"})"),
              (std::vector<std::string>{R"({"type":"CK_ANSWER 200","uuid":"a1"})",
                                        R"({"type":"CK_ANSWER 200","uuid":"a1"})"}));
    // CK_HANGUP goes by uuid alone. Token "X" belongs to no entry, yet all three calls are marked,
    // and there is one reply no matter how many were.
    EXPECT_EQ(answersTo(*client, R"({"type":"CK_HANGUP","uuid":"a1","device_token":"X"})"),
              std::vector<std::string>{R"({"type":"CK_HANGUP 200","uuid":"a1"})"});
    {
        auto lock = lockStateShared();
        const auto& calls = incomingCallsLocked();
        // Sums keep the check independent of which entry was marked: 2 answered for token T, 3
        // hung up for the uuid.
        EXPECT_EQ(calls[0].answered + calls[1].answered + calls[2].answered, 2);
        EXPECT_EQ(calls[0].hungup + calls[1].hungup + calls[2].hungup, 3);
    }
    EXPECT_EQ(ask(*client, R"({"type":"CK_HANGUP","uuid":"q\"<1","device_token":"T"})"),
              R"({"type":"CK_HANGUP 200","uuid":"q\"\u003c1"})");
    // A missing uuid or token gives 500. The reply keeps its uuid member either way, empty when
    // the request had none.
    EXPECT_EQ(ask(*client, R"({"type":"CK_HANGUP","device_token":"T"})"), R"({"type":"CK_HANGUP 500","uuid":""})");
    EXPECT_EQ(ask(*client, R"({"type":"CK_HANGUP","uuid":"b2"})"), R"({"type":"CK_HANGUP 500","uuid":"b2"})");
}

TEST_F(HubTest, CallControlPassesCompleteRequestsToThePbx) {
    // The ops are called from the hub's threads while the test owns `calls`, so both sides take
    // this mutex.
    std::mutex mutex;
    std::vector<std::string> calls;
    CallControlOps ops;
    ops.park = [&](const std::string& channel, const std::string& timeoutChannel) {
        std::lock_guard lock(mutex);
        calls.push_back("park " + channel + (timeoutChannel.empty() ? "" : " back to " + timeoutChannel));
        return true;
    };
    ops.redirect = [&](const std::string& c, const std::string& e, const std::string& x, const std::string& ec,
                          const std::string& ee, const std::string& ex) {
        std::lock_guard lock(mutex);
        calls.push_back("redirect " + c + "," + e + "," + x + "," + ec + "," + ee + "," + ex);
        // A refused redirect returns false, and the app still gets no frame for it.
        return false;
    };
    setCallControlOps(ops);
    auto client = connected();
    // Four of the nine requests reach the ops. A numeric channel drops the request, but a numeric
    // timeout_channel merely counts as absent, so b3 is parked without one. AMI_REDIRECT needs all
    // three extra members present, though they may be empty; leaving out extra_context drops it.
    const std::vector<std::string> requests = {
        R"({"type":"AMI_PARK","channel":"PJSIP/1001-a1"})",
        R"({"type":"AMI_PARK","channel":7})",
        R"({"type":"AMI_PARK","channel":"PJSIP/1002-b2","timeout_channel":"PJSIP/1001-a1"})",
        R"({"type":"AMI_PARK","channel":"PJSIP/1002-b3","timeout_channel":5})",
        R"({"type":"AMI_REDIRECT","channel":"c","exten":"1","context":"x","extra_channel":"","extra_exten":"","extra_context":""})",
        R"({"type":"AMI_REDIRECT","channel":"c","exten":"1","context":"x","extra_channel":"","extra_exten":""})",
        R"({"type":"AMI_ATXFER","channel":"c","exten":"1"})",
        R"({"type":"AMI_ATXFER","channel":"c","exten":"1","context":"x"})",  // default op: no session
        R"({"type":"AMI_MUTEAUDIO","channel":"c","direction":"in","state":"on"})",
    };
    // answersTo() waits for the probe's reply after each request. The ops have therefore run, in
    // the order sent, before `calls` is compared.
    for (const std::string& r : requests) EXPECT_EQ(answersTo(*client, r), std::vector<std::string>{}) << r;
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{"park PJSIP/1001-a1", "park PJSIP/1002-b2 back to PJSIP/1001-a1",
                                               "park PJSIP/1002-b3", "redirect c,1,x,,,"}));
}

TEST_F(HubTest, DirectoryPagesAndSingleExtensions) {
    {
        auto lock = lockStateExclusive();
        // Numbers 1001 to 1250 make two full pages of 100 and a last one of 50.
        for (int i = 1; i <= 250; ++i) {
            Extension e;
            e.Number = std::to_string(1000 + i);
            e.Displayname = "Person " + std::to_string(i);
            e.Secret = "s3cret" + std::to_string(i);
            appendExtensionLocked(e);
        }
        // Three shapes of angle brackets: one tag, two tags with text between them, and a '>' that
        // stands before the '<'.
        findExtensionLocked("1001")->Displayname = "Alice <1001>";
        findExtensionLocked("1002")->Displayname = "Bob <a> & <b> x";
        findExtensionLocked("1003")->Displayname = "Carl > <";
    }
    auto client = connected();
    struct Case {
        std::string request;
        long long pageNum;
        std::vector<std::string> numbers;  // first and last of the page
        size_t count;
    };
    // Fractions are cut off, so 200.9 skips 200 and 3.7 gives page 3. Numbers sent as strings are
    // ignored, which leaves skip 0 and page 1. A skip far past the end gives an empty page, and
    // page_num is echoed even when negative; an extra "q" has no effect.
    const std::vector<Case> cases = {
        {R"({"type":"MORE_EXTENSIONS"})", 1, {"1001", "1100"}, 100},
        {R"({"type":"MORE_EXTENSIONS","skip":100,"page_num":2,"q":"zzz"})", 2, {"1101", "1200"}, 100},
        {R"({"type":"MORE_EXTENSIONS","skip":200.9,"page_num":3.7})", 3, {"1201", "1250"}, 50},
        {R"({"type":"MORE_EXTENSIONS","skip":"100","page_num":"2"})", 1, {"1001", "1100"}, 100},
        {R"({"type":"MORE_EXTENSIONS","skip":1e300,"page_num":-2})", -2, {}, 0},
    };
    // The space before "data" is part of the format that apps receive, so the prefix is compared
    // as raw text before any parsing.
    const std::string prefix = R"({"type":"MORE_EXTENSIONS 200", "data":")";
    for (const Case& c : cases) {
        std::string reply = ask(*client, c.request);
        ASSERT_TRUE(reply.starts_with(prefix)) << reply.substr(0, 80);
        Json outer = Json::parse(reply);
        ASSERT_TRUE(outer["data"].is_string());
        // "data" is a string that itself holds a JSON document, so it takes a second parse.
        Json data = Json::parse(outer["data"].get<std::string>());
        EXPECT_EQ(data["total"], 250) << c.request;
        EXPECT_EQ(data["page_num"], c.pageNum) << c.request;
        ASSERT_EQ(data["items"].size(), c.count) << c.request;
        // front() and back() must not be called on an empty list, and this case lists no numbers
        // either.
        if (c.count == 0) continue;
        EXPECT_EQ(data["items"].front()["number"], c.numbers[0]);
        EXPECT_EQ(data["items"].back()["number"], c.numbers[1]);
        // Pages blank the secret; the single lookup with GET_EXTENSION below does return it.
        for (const auto& item : data["items"]) EXPECT_EQ(item["secret"], "");
        if (c.numbers[0] == "1001") {
            // Everything from the first '<' to the last '>' is removed. "Bob <a> & <b> x"
            // therefore loses the "&" too and keeps two spaces, while "Carl > <" has no '>' after
            // its '<' and stays as it is.
            EXPECT_EQ(data["items"][0]["displayname"], "Alice ");
            EXPECT_EQ(data["items"][1]["displayname"], "Bob  x");
            EXPECT_EQ(data["items"][2]["displayname"], "Carl > <");
            EXPECT_EQ(data["items"][3]["displayname"], "Person 4");
        }
    }
    // Record members in their fixed order, '<' escaped inside the inner text.
    EXPECT_NE(ask(*client, R"({"type":"MORE_EXTENSIONS","skip":2})").find(R"(\"displayname\":\"Carl \\u003e \\u003c\")"),
              std::string::npos);

    // Compared as raw text, which pins the order of the members as well as their values.
    EXPECT_EQ(ask(*client, R"({"type":"GET_EXTENSION","q":"1005"})"),
              R"({"type":"GET_EXTENSION 200", "data":"{\"exten\":{\"number\":\"1005\",\"displayname\":\"Person 5\",)"
              R"(\"email\":\"\",\"status\":\"\",\"contacts\":\"\",\"source\":\"\",\"secret\":\"s3cret5\",)"
              R"(\"devicetype\":\"\",\"public\":\"\",\"webrtc\":\"\",\"media_encryption\":\"\",\"direct_media\":\"\",)"
              R"(\"canblock\":\"\",\"canunlist\":\"\",\"canaddlist\":\"\",\"candial\":\"\",\"ver\":\"\"}}"})");
    // An unknown or missing number is not an error: the reply carries a record with all 17 members
    // and an empty number.
    for (const char* unknown : {R"({"type":"GET_EXTENSION","q":"4242"})", R"({"type":"GET_EXTENSION"})"}) {
        Json outer = Json::parse(ask(*client, unknown));
        Json data = Json::parse(outer["data"].get<std::string>());
        EXPECT_EQ(data["exten"]["number"], "") << unknown;
        EXPECT_EQ(data["exten"].size(), 17u);
    }
}

TEST_F(HubTest, ConcurrentBroadcastsArriveAsWholeFrames) {
    auto first = connected();
    auto second = connected();
    // Two senders with ten rounds of 300 KB come to about 6 MB for each client before the test
    // reads any of it. Raising the size or the rounds can run into the cap on a connection's
    // queue, which a later test fills on purpose.
    const size_t size = 300 * 1024;
    const int rounds = 10;
    auto sender = [&](char fill) {
        std::string text = R"({"type":"X","fill":")" + std::string(size, fill) + "\"}";
        for (int i = 0; i < rounds; ++i) broadcast(text);
    };
    std::thread a(sender, 'a'), b(sender, 'b');
    a.join();
    b.join();
    for (WsTestClient* client : {first.get(), second.get()}) {
        int seen[2] = {0, 0};
        for (int i = 0; i < 2 * rounds; ++i) {
            auto frame = client->next();
            ASSERT_TRUE(frame);
            // The text before the fill is 20 characters long, so index 20 holds the sender's
            // letter. Comparing the whole frame with that letter then catches any mixing of the
            // two senders.
            char fill = frame->text.size() > 20 ? frame->text[20] : '?';
            // Also guards the counter below, since any other letter would index outside `seen`.
            ASSERT_TRUE(fill == 'a' || fill == 'b');
            EXPECT_EQ(frame->text, R"({"type":"X","fill":")" + std::string(size, fill) + "\"}");
            ++seen[fill - 'a'];
        }
        EXPECT_EQ(seen[0], rounds);
        EXPECT_EQ(seen[1], rounds);
    }
}

TEST_F(HubTest, PingsAreAnsweredInTheMiddleOfABurstAndEveryFrameStaysWhole) {
    auto client = connected();
    const int rounds = 400;
    // The fill lengths cycle through 0, 3000 and so on up to 18000, so small and large frames
    // alternate; the whole burst is about 3.6 MB. `rounds` needs no capture because it is a
    // constant expression.
    std::thread sender([] {
        for (int i = 0; i < rounds; ++i)
            broadcast(R"({"type":"X","n":)" + std::to_string(i) + R"(,"fill":")" + std::string(i % 7 * 3000, 'f') + "\"}");
    });
    // Sent from the test's thread while the broadcasts are under way, so pongs have to slip in
    // between data frames without splitting one.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->ping("p" + std::to_string(i)));
    sender.join();
    for (int i = 0; i < rounds; ++i)
        ASSERT_EQ(client->nextText(), R"({"type":"X","n":)" + std::to_string(i) + R"(,"fill":")" +
                                          std::string(i % 7 * 3000, 'f') + "\"}");
    // The client keeps pongs apart from text frames, so they can be checked after the whole burst,
    // again in the order the pings were sent.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(client->nextPong(), "p" + std::to_string(i));
}

// Broadcast frames (made once for every connection) and a connection's own frames,
// gathered into shared writes during a burst: each sender's frames arrive whole and in
// the order it sent them.
TEST_F(HubTest, BroadcastsAndOwnFramesOfABurstKeepTheirOrderAndStayWhole) {
    auto client = connected();
    // Takes the newest entry as this client's connection. This holds because the client has just
    // connected and new connections are added at the end of the list.
    WsConn conn = allClients().back().conn;
    const int rounds = 300;
    auto broadcastText = [](int i) { return R"({"type":"B","n":)" + std::to_string(i) + "}"; };
    auto ownText = [](int i) {
        return R"({"type":"D","n":)" + std::to_string(i) + R"(,"fill":")" + std::string(i % 5 * 5000, 'd') + "\"}";
    };
    std::thread broadcaster([&] {
        for (int i = 0; i < rounds; ++i) broadcast(broadcastText(i));
    });
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(sendToConnection(conn, ownText(i)));
    broadcaster.join();
    int broadcasts = 0, own = 0;
    for (int k = 0; k < 2 * rounds; ++k) {
        std::string text = client->nextText();
        // The type letter tells the two senders apart, and each has its own counter. A lost,
        // repeated or reordered frame of one sender fails the comparison, while the interleaving
        // of the two is left open.
        if (text.starts_with(R"({"type":"B")")) ASSERT_EQ(text, broadcastText(broadcasts++));
        else ASSERT_EQ(text, ownText(own++));
    }
    EXPECT_EQ(broadcasts, rounds);
    EXPECT_EQ(own, rounds);
}

TEST_F(HubTest, BrokenFramesAndClosesEndOnlyTheirOwnConnection) {
    auto bystander = connected();
    // Client frames as they go on the wire: masked with a zero key unless said otherwise.
    auto masked = [](char first, std::string payload) {
        // The second byte carries the mask bit and the length together. This form covers payloads
        // up to 125 bytes, because 126 and 127 announce a longer length field.
        return std::string{first, static_cast<char>(0x80 | payload.size())} + std::string(4, '\0') + payload;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    };
    // A client must mask its frames, and opcode 3 is reserved, so both are protocol errors (1002).
    // C3 opens a two-byte character that 28 cannot finish, giving 1007. The close frame carries 03
    // E8, which is 1000, and gets the same code back.
    std::vector<Case> cases = {
        {"unmasked frame", std::string("\x81\x02hi"), 1002},
        {"reserved opcode", masked('\x83', "x"), 1002},
        {"text that is not UTF-8", masked('\x81', "\xC3\x28"), 1007},
        {"close frame", masked('\x88', std::string("\x03\xE8", 2)), 1000},
    };
    for (const Case& c : cases) {
        auto client = connected();
        // Taken after this client joined, so its departure has to bring the count to exactly one
        // less.
        std::size_t listed = allClients().size();
        ASSERT_TRUE(client->sendRaw(c.bytes)) << c.what;
        EXPECT_EQ(client->waitForClose(), c.code) << c.what;
        EXPECT_TRUE(eventually([&] { return allClients().size() == listed - 1; })) << c.what;
    }
    // The same check for a client that closes in the ordinary way.
    auto leaving = connected();
    std::size_t listed = allClients().size();
    leaving->close();
    EXPECT_TRUE(eventually([&] { return allClients().size() == listed - 1; }));

    broadcast(R"({"type":"STILL_HERE"})");
    EXPECT_EQ(bystander->nextText(), R"({"type":"STILL_HERE"})");
}

// A message nested far beyond any stack (and well under the message limit) is refused
// as bad JSON; before, tracing or copying it ended the process.
TEST_F(HubTest, NestingBombsAreIgnoredAndTheServerGoesOn) {
    auto client = connected();
    // 600,000 bytes of brackets, nested 300,000 levels deep.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    // The bad part sits in a message without a type, in an otherwise complete AMI_PARK and in a
    // REGISTER. An incomplete REGISTER normally answers 500, so silence here shows that the
    // message was refused before its handler ran.
    for (const std::string& bomb : {R"({"device_token":"x","a":)" + deep + "}",
                                    R"({"type":"AMI_PARK","channel":"c","a":)" + deep + "}",
                                    R"({"type":"REGISTER","exten":)" + deep + "}"})
        EXPECT_EQ(answersTo(*client, bomb), std::vector<std::string>{});
    auto other = connected();
    EXPECT_EQ(ask(*other, probe), probeReply);
}

TEST_F(HubTest, AMessageOverTheLimitClosesOnlyItsConnection) {
    auto bystander = connected();
    auto client = connected();
    // The padding alone equals the limit, so the JSON around it pushes the message over. The
    // result of send() is not checked, as the server may close while the message is still going
    // out.
    client->send(R"({"type":"X","pad":")" + std::string(wsMessageLimit, 'a') + "\"}");
    EXPECT_EQ(client->waitForClose(), 1009);
    EXPECT_EQ(ask(*bystander, probe), probeReply);
}

// Messages that wait for the PBX run on a bounded pool, not a thread each; while one
// waits, its connection still answers pings, and its later messages follow in order.
TEST_F(HubTest, PbxWaitsRunOnABoundedPoolAndTheirConnectionsKeepAnsweringPings) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int running = 0, peak = 0, calls = 0;
    CallControlOps ops;
    ops.park = [&](const std::string&, const std::string&) {
        std::unique_lock lock(mutex);
        ++calls;
        peak = std::max(peak, ++running);
        changed.notify_all();
        // Waiting gives up the mutex, so further calls can enter and be counted while this one is
        // held. The 30 s limit keeps the pool from hanging if the test fails before releasing it.
        changed.wait_for(lock, 30s, [&] { return released; });
        --running;
        return true;
    };
    setCallControlOps(ops);
    std::vector<std::unique_ptr<WsTestClient>> apps;
    for (int i = 0; i < 40; ++i) {
        apps.push_back(connected());
        // Each app sends a park that will block and then a probe. The probe's reply can arrive
        // only after the park has finished, provided messages of one connection stay in order.
        ASSERT_TRUE(apps.back()->send(R"({"type":"AMI_PARK","channel":"PJSIP/1001-)" + std::to_string(i) + "\"}"));
        ASSERT_TRUE(apps.back()->send(probe));
    }
    {
        std::unique_lock lock(mutex);
        // Sixteen calls running together is the pool's size; the other 24 have to wait for a free
        // place.
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return running == 16; })) << running;
    }
    // Samples apps 0, 13, 26 and 39. With 40 parks sent and 16 running, pings must be answered
    // whether an app's call runs or still waits.
    for (int i = 0; i < 40; i += 13) {
        ASSERT_TRUE(apps[i]->ping("alive"));
        EXPECT_EQ(apps[i]->nextPong(), "alive") << i;
    }
    {
        std::lock_guard lock(mutex);
        // Checked before the release: all 40 parks have been sent by now, and no more than 16 have
        // been inside the op together.
        EXPECT_EQ(peak, 16);
        released = true;
    }
    changed.notify_all();
    // AMI_PARK itself has no reply, so the first text each app sees must be the probe's.
    for (auto& app : apps) EXPECT_EQ(app->nextText(20s), probeReply);
    std::lock_guard lock(mutex);
    // The calls that had to wait were run in the end, not dropped.
    EXPECT_EQ(calls, 40);
}

TEST_F(HubTest, DeadPeersAreReapedAndAppsThatAnswerPingsStay) {
    // Shortened before the clients connect, so the test need not wait out the usual 30 s; TearDown
    // restores it.
    setKeepAlive(200ms, 400ms);
    auto alive = connected();  // its client answers pings
    std::size_t listed = allClients().size();
    SilentWsApp silent(port);
    // Waits until the silent app is listed. Otherwise the later wait for the old count could
    // succeed before it had even joined.
    ASSERT_TRUE(eventually([&] { return allClients().size() == listed + 1; }));
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(eventually([&] { return allClients().size() == listed; }));
    std::this_thread::sleep_for(1500ms);  // several ping rounds
    EXPECT_FALSE(alive->closedByPeer());
    EXPECT_EQ(ask(*alive, probe), probeReply);
}

// A ping flood from a client that never reads: the server stops reading it once its
// pongs back up, and the connection ends within the pong deadline.
// The listener's caps count an app's connection for as long as the hub keeps it.
TEST_F(HubTest, AnAppCountsAgainstTheConnectionCapsUntilItsConnectionEnds) {
    // Connections of earlier tests may still be ending, and the counts below are absolute, so this
    // starts from zero.
    ASSERT_TRUE(eventually([] { return openConnectionCount() == 0; })) << openConnectionCount();
    auto first = connected();
    auto second = connected();
    EXPECT_EQ(openConnectionCount(), 2);
    first->close();
    EXPECT_TRUE(eventually([] { return openConnectionCount() == 1; })) << openConnectionCount();
    // Destroying the client drops the connection without a goodbye, and the count has to fall for
    // that as well.
    second.reset();  // gone without a close frame
    EXPECT_TRUE(eventually([] { return openConnectionCount() == 0; })) << openConnectionCount();
}

TEST_F(HubTest, APingFloodFromAClientThatNeverReadsEndsItsConnection) {
    setKeepAlive(200ms, 400ms);
    auto bystander = connected();
    SilentWsApp flooder(port);
    EXPECT_TRUE(flooder.floodUntilRefused()) << "the server took 52 MB of pings without ever ending the connection";
    // The bystander runs under the same short keep-alive and must still be served after the flood.
    EXPECT_EQ(ask(*bystander, probe), probeReply);
}

TEST_F(HubTest, AReaderThatStopsReadingIsClosedOnceItsQueueIsFullAndTheOthersGetEverything) {
    auto reader = connected();
    std::size_t listed = allClients().size();
    SilentWsApp stalled(port);
    // Broadcasts must not start before the stalled app is listed, or it would miss part of the
    // load meant to fill its queue.
    ASSERT_TRUE(eventually([&] { return allClients().size() == listed + 1; }));
    const std::string fill(64 * 1024, 'f');
    auto frame = [&](int i) { return R"({"type":"X","n":)" + std::to_string(i) + R"(,"fill":")" + fill + "\"}"; };
    const int rounds = 400;  // 26 MB: more than socket buffers and the queue's cap together
    // In bursts of 3 MB, each under the queue's cap: a reader that takes its frames is
    // never more than a burst behind, while the stalled one falls further with each.
    const int burst = 50;
    // 400 frames make eight bursts of 50. `rounds` has to stay a multiple of `burst`, because the
    // inner loops do not check against it.
    for (int first = 0; first < rounds; first += burst) {
        for (int i = first; i < first + burst; ++i) broadcast(frame(i));
        // Reading the whole burst before the next one starts keeps this reader's backlog bounded,
        // and shows that the stalled connection costs it no frame.
        for (int i = first; i < first + burst; ++i) ASSERT_EQ(reader->nextText(), frame(i)) << i;
    }
    // The count returns to what it was before the stalled app joined, so that connection alone was
    // dropped.
    EXPECT_TRUE(eventually([&] { return allClients().size() == listed; }));
    EXPECT_TRUE(stalled.closedByServer());
}

}  // namespace
