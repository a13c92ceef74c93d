// Every relay body byte for byte as cloudsim receives it, the replies that are read,
// the recipient checks, an unreachable or stalled cloud, and what of a reply is traced.
#include "cloud/relay.h"
#include "cloud/relay_call_pushes.h"

#include "store/users.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace {
// Pins the two values that the relays copy into their bodies, the API key and the hostname, so
// that a test can compare a whole body as one string. The key is set before the lock is taken. The
// lock then lasts until SetUp returns, so the test body starts without it.
class RelayTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        setConfig({{"apikey", "relay-apikey-1"}});
        auto lock = lockStateExclusive();
        coreState().hostname = "pbx.example.com";
    }
};

// The relaydetail function posts without a recipient check: neither alice nor bob is created here,
// yet the request arrives. The arguments are title then body, while the JSON has notif_body before
// notif_title, so a swap of the two would show in the comparison.
TEST_F(RelayTest, PushNotifyBody) {
    relaydetail::postPushNotify("alice,bob", "Join Request", "Request to join from carol@example.com");
    // The relay has finished its exchange when it returns, so the recorded requests can be read at
    // once. Only the queued call pushes further down need waitForRequests.
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/pbx");
    EXPECT_EQ(requests[0].body,
              R"({"apikey":"relay-apikey-1","action":"PUSH_NOTIFY","notif_to":"alice,bob",)"
              R"("notif_body":"Request to join from carol@example.com","notif_title":"Join Request"})");
}

TEST_F(RelayTest, PushNotifyDataCarriesTheEntriesAsJsonText) {
    relaydetail::postPushNotifyData("alice", {{"type", "DISJOINED"}});
    // The entries go in as type, a and are expected as a, type: the text follows key order, not
    // the order in which the caller lists them.
    relaydetail::postPushNotifyData("bob", {{"type", "X"}, {"a", "1"}});
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/pbx");
    EXPECT_EQ(requests[0].body, R"({"apikey":"relay-apikey-1","action":"PUSH_NOTIFY_DATA","notif_to":"alice",)"
                                R"("notif_data":"{\"type\":\"DISJOINED\"}"})");
    // notif_data is a string that itself holds JSON, so it takes two parses: the outer one yields
    // the text, the inner one the object with the entries.
    auto data = parseJson(parseJson(requests[0].body)->at("notif_data").get<std::string>());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, Json({{"type", "DISJOINED"}}));
    EXPECT_EQ(requests[1].body, R"({"apikey":"relay-apikey-1","action":"PUSH_NOTIFY_DATA","notif_to":"bob",)"
                                R"("notif_data":"{\"a\":\"1\",\"type\":\"X\"}"})");
}

TEST_F(RelayTest, UnknownRecipientsGetNothing) {
    // No user is known to this test, so every recipient check fails.
    httpPushNotify("ghost", "t", "b");
    httpPushNotify("ghost,other", "t", "b");
    httpPushNotifyData("ghost", {{"type", "DISJOINED"}});
    // Users are held in memory for the whole process, so administrators created by another test
    // may still be there. The call would then post a push and break the check for no requests,
    // hence the condition.
    if (usernamesWithRole("admin").empty())
        pushNotifiyAdmins("Join Request", "Request to join from x@example.com");  // no administrator
    EXPECT_TRUE(sim().requests().empty());
}

TEST_F(RelayTest, KnownRecipientsAndAdministrators) {
    // Users live in memory here (no database is open, so their rows are not written).
    createUser("A", "One", "A One", "relay_admin1", "a1@example.com", "admin", "", "", "");
    createUser("B", "Two", "B Two", "relay_user2", "u2@example.com", "employee", "", "", "");
    createUser("C", "Three", "C Three", "relay_admin3", "a3@example.com", "admin", "", "", "");
    // The list is taken from the store because other administrators may be in it too. What must
    // hold is that the two created here stand side by side: relay_user2, created between them, is
    // left out because of its role.
    std::string admins = relaydetail::joinRecipients(usernamesWithRole("admin"));
    ASSERT_NE(admins.find("relay_admin1,relay_admin3"), std::string::npos) << admins;

    pushNotifiyAdmins("Join Request", "Request to join from x@example.com");
    httpPushNotify("relay_user2,relay_admin1", "t", "b");
    httpPushNotify("relay_user2,ghost", "t", "b");  // one unknown name: nothing
    httpPushNotifyData("relay_user2", {{"type", "DISJOINED"}});
    auto requests = sim().requests();
    // Four calls, three requests: a single unknown name drops the whole list, so relay_user2 gets
    // nothing from the push that also names ghost.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, R"({"apikey":"relay-apikey-1","action":"PUSH_NOTIFY","notif_to":")" + admins +
                                    R"(","notif_body":"Request to join from x@example.com","notif_title":"Join Request"})");
    EXPECT_EQ(requests[1].body, R"({"apikey":"relay-apikey-1","action":"PUSH_NOTIFY","notif_to":"relay_user2,relay_admin1",)"
                                R"("notif_body":"b","notif_title":"t"})");
    EXPECT_EQ(requests[2].body, R"({"apikey":"relay-apikey-1","action":"PUSH_NOTIFY_DATA","notif_to":"relay_user2",)"
                                R"("notif_data":"{\"type\":\"DISJOINED\"}"})");
}

// The call pushes' own sender: a burst larger than what it has on the wire at once
// arrives whole, each push the very request httpPushNotifyData makes; unknown users get
// nothing; a stalled cloud fails the pushes within their limit, and the sender goes on.
TEST_F(RelayTest, CallPushesArriveAsPushNotifyDataAndOutliveAStalledCloud) {
    createUser("P", "Push", "P Push", "relay_callee", "p@example.com", "employee", "", "", "");
    // A push sent directly serves as the pattern for the queued ones. The expected bodies below
    // are made from it by swapping the uuid, which ties both paths to the same format.
    httpPushNotifyData("relay_callee", {{"type", "CALL_ENDED"}, {"uuid", "u-direct"}});
    const std::string direct = sim().waitForRequests(1).at(0).body;
    sim().reset();

    // The result tells only that the push was queued. An unknown user still gives true, and the
    // push is dropped later without a request.
    EXPECT_TRUE(queueCallPush("ghost", {{"type", "INCOMING_CALL"}}));
    const int burst = 40;
    for (int i = 0; i < burst; ++i)
        ASSERT_TRUE(queueCallPush("relay_callee", {{"type", "CALL_ENDED"}, {"uuid", "u" + std::to_string(i)}}));
    auto requests = sim().waitForRequests(burst);
    ASSERT_EQ(requests.size(), static_cast<size_t>(burst));
    // Several pushes are on the wire at once, so their arrival order is not fixed and the bodies
    // are compared as a set. A body sent twice would leave fewer than 40 entries.
    std::set<std::string> bodies;
    for (const auto& r : requests) {
        EXPECT_EQ(r.path, "/api/pbx");
        bodies.insert(r.body);
    }
    for (int i = 0; i < burst; ++i) {
        std::string expected = direct;
        // The 8 is the length of "u-direct". For i = 7 the uuid in the expected body becomes "u7",
        // and everything around it stays as the direct push had it.
        expected.replace(expected.find("u-direct"), 8, "u" + std::to_string(i));
        EXPECT_TRUE(bodies.contains(expected)) << expected;
    }
    EXPECT_EQ(bodies.size(), static_cast<size_t>(burst));  // and nothing for the unknown user

    // Waves of pushes, each sent once the last has arrived: the kept connections carry
    // them all, however few pushes were on the wire in between.
    std::set<long long> connections;
    // Starts with the connections of the burst, so the limit below covers 40 + 5 * 12 = 100 pushes
    // on at most 8 connections. The direct push is not counted, since its record was reset.
    for (const auto& r : requests) connections.insert(r.connection);
    for (int wave = 0; wave < 5; ++wave) {
        // Forgets the previous wave, so that waiting for 12 requests means the 12 of this wave.
        // Without it the wait would be met by requests already recorded.
        sim().reset();
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(queueCallPush("relay_callee", {{"type", "CALL_ENDED"}, {"uuid", "w" + std::to_string(i)}}));
        auto arrived = sim().waitForRequests(12);
        ASSERT_EQ(arrived.size(), 12u);
        for (const auto& r : arrived) connections.insert(r.connection);
    }
    EXPECT_LE(connections.size(), 8u) << "pushes opened new connections instead of keeping theirs";

    sim().reset();
    sim().configure({{"stalled", true}});
    // The second value is the limit that ends a request the cloud never answers, here half a
    // second.
    setHttpTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(500)});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queueCallPush("relay_callee", {{"type", "CALL_ENDED"}}));
    // A stalled cloud still records what it receives, so the pushes can be counted although none
    // of them gets a reply.
    EXPECT_EQ(sim().waitForRequests(3).size(), 3u);
    // One second outlasts the 500 ms limit, so the three pushes have timed out before the cloud
    // answers again. Otherwise they could still be answered, and the recovery of the sender would
    // not be tested.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sim().configure({{"stalled", false}});
    ASSERT_TRUE(queueCallPush("relay_callee", {{"type", "CALL_ENDED"}, {"uuid", "after"}}));
    // There was no reset since the stall, so the three failed pushes count too and the new one is
    // the fourth.
    EXPECT_EQ(sim().waitForRequests(4).size(), 4u);
}

// The separator is a bare comma, as in notif_to. An empty list gives an empty string with no stray
// comma.
TEST_F(RelayTest, JoinRecipients) {
    EXPECT_EQ(relaydetail::joinRecipients({"admin1"}), "admin1");
    EXPECT_EQ(relaydetail::joinRecipients({"admin1", "admin2"}), "admin1,admin2");
    EXPECT_EQ(relaydetail::joinRecipients({}), "");
}

TEST_F(RelayTest, EmailBodyWithLineBreaksAndQuotesArrivesAsValidJson) {
    std::string body = "Hello \"Alice\",\r\nyour account is ready.\n\tPath: C:\\phone\n<b>&</b>";
    httpEmailNotify("alice@example.com", "Welcome \"aboard\"", body);
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/pbx");
    EXPECT_EQ(requests[0].body,
              R"({"action":"TD_EMAIL_NOTIFY","data":{"apikey":"relay-apikey-1","to":"alice@example.com",)"
              R"("body":"Hello \"Alice\",\r\nyour account is ready.\n\tPath: C:\\phone\n\u003cb\u003e\u0026\u003c/b\u003e",)"
              R"("subject":"Welcome \"aboard\""}})");
    auto parsed = parseJson(requests[0].body);
    ASSERT_TRUE(parsed.has_value());
    // The escapes must not change the message: once decoded, the body equals the original with its
    // line breaks, tab, quotes and backslash.
    EXPECT_EQ(parsed->at("data").at("body").get<std::string>(), body);
}

// The reply is reduced to four known string members. Unknown members such as x are dropped, and so
// is a member of the wrong type such as the email 7. Without a string username the whole result is
// empty, even if the other members are good.
TEST_F(RelayTest, GetUserNameBodyAndReply) {
    struct Case {
        const char* name;
        Json reply;
        RelayTable expected;
    };
    const Case cases[] = {
        {"full", {{"username", "alice"}, {"email", "a@example.com"}, {"name", "Alice"}, {"photo", "p.png"}, {"x", "y"}},
         {{"username", "alice"}, {"email", "a@example.com"}, {"name", "Alice"}, {"photo", "p.png"}}},
        {"username only", {{"username", "alice"}, {"email", 7}}, {{"username", "alice"}}},
        {"email without username", {{"email", "a@example.com"}, {"name", "Alice"}}, {}},
        {"username not a string", {{"username", 5}, {"email", "a@example.com"}}, {}},
        {"empty", Json::object(), {}},
    };
    for (const auto& c : cases) {
        sim().configure({{"username_reply", c.reply}});
        EXPECT_EQ(httpGetUserName("alice@example.com"), c.expected) << c.name;
    }
    auto requests = sim().requests();
    // The requests are not reset between the cases, so each call must have added exactly one.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].path, "/api/account");
    // This body carries no API key, and the argument goes out under username even when it is an
    // email address.
    EXPECT_EQ(requests[0].body, R"({"action":"GET_USERNAME","username":"alice@example.com"})");
}

TEST_F(RelayTest, SignupBody) {
    // At DEBUG level the relay traces the most, which makes the check that the password stays out
    // of the trace meaningful.
    currentLogLevel = DEBUG;
    testing::internal::CaptureStdout();
    httpTdAdminSignupUserIfNeeded("alice", "Pa55-word!", "alice@example.com", "Alice",
                                  {"Smith", "1990-01-02", "F", "1 Main St", "+15550100", "https://img/a.png", "employee"});
    // Empty details are still sent, as empty strings, so the set of members stays the same. Only
    // the role gets a default, guest. The hostname comes from the shared state filled in SetUp.
    httpTdAdminSignupUserIfNeeded("bob", "x", "bob@example.com", "Bob", {});
    std::string trace = testing::internal::GetCapturedStdout();
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/account");
    EXPECT_EQ(requests[0].body,
              R"({"action":"TDADMIN_SIGNUPUSER_IFNEEDED","data":{"username":"alice","password":"Pa55-word!",)"
              R"("email":"alice@example.com","firstName":"Alice","lastName":"Smith","dob":"1990-01-02","sex":"F",)"
              R"("address":"1 Main St","phoneNumber":"+15550100","imageUrl":"https://img/a.png","tdroleid":"employee",)"
              R"("hostname":"pbx.example.com"}})");
    EXPECT_EQ(requests[1].body,
              R"({"action":"TDADMIN_SIGNUPUSER_IFNEEDED","data":{"username":"bob","password":"x",)"
              R"("email":"bob@example.com","firstName":"Bob","lastName":"","dob":"","sex":"","address":"",)"
              R"("phoneNumber":"","imageUrl":"","tdroleid":"guest","hostname":"pbx.example.com"}})");
    // The password was in the posted body but must not be in the trace. Only the first one is
    // searched for, since "x" could turn up in ordinary trace text.
    EXPECT_EQ(trace.find("Pa55-word!"), std::string::npos) << trace;
}

// The hostname and the API key are arguments here and not read from the configuration, so the
// later calls can pass placeholders such as "h" and "k".
TEST_F(RelayTest, CallNodeApiBodyAndStatus) {
    EXPECT_TRUE(callNodeAPI("UPDATE_JOINREQUEST_STATUS", "pbx.example.com", "carol", "req-42", "relay-apikey-1",
                            "APPROVED")
                    .has_value());
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/tandrel");
    EXPECT_EQ(requests[0].body,
              R"({"action":"UPDATE_JOINREQUEST_STATUS","hostname":"pbx.example.com","username":"carol",)"
              R"("request_id":"req-42","apikey":"relay-apikey-1","status":"APPROVED"})");

    // A status in the 2xx range is not enough: 201 comes back as an error that holds the status
    // and the text of the reply.
    sim().configure({{"joinrequest_status", 201}, {"joinrequest_body", "created"}});
    auto created = callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message, "Node API returned status 201: created");

    makeCloudUnreachable();
    auto unreachable = callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED");
    ASSERT_FALSE(unreachable.has_value());
    // A call that gets no reply has its own message prefix, which tells it apart from a reply with
    // an unwanted status.
    EXPECT_TRUE(unreachable.error().message.starts_with("failed to call Node API: ")) << unreachable.error().message;
}

TEST_F(RelayTest, UnreachableCloudReturnsQuietly) {
    makeCloudUnreachable();
    // The pushes go through relaydetail because alice is not a known user: httpPushNotify would
    // return at its recipient check and never try the unreachable cloud.
    relaydetail::postPushNotify("alice", "t", "b");
    relaydetail::postPushNotifyData("alice", {{"type", "DISJOINED"}});
    httpEmailNotify("a@example.com", "s", "b");
    EXPECT_TRUE(httpGetUserName("alice").empty());
    httpTdAdminSignupUserIfNeeded("alice", "p", "a@example.com", "A", {});
    EXPECT_TRUE(sim().requests().empty());
}

TEST_F(RelayTest, StalledCloudFailsEveryRelayWithinItsLimit) {
    // The first TLS request of a process loads the CA bundle inside its own time limit;
    // on a loaded machine that alone can use up the one second the relays get below, and
    // the first relay would never reach the stand-in. One request while the cloud still
    // answers loads it first.
    ASSERT_TRUE(httpGet(sim().baseUrl() + "/"));
    // Drops the warm-up request, so that the count after the loop covers the relays alone.
    sim().reset();
    sim().configure({{"stalled", true}});
    setHttpTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
    Result<> nodeApi;
    // Starts with an entry, so that finding the table empty afterwards proves the relay assigned
    // its result and the initial value was not just left in place.
    RelayTable account{{"stale", "x"}};
    const std::pair<const char*, std::function<void()>> relays[] = {
        {"PUSH_NOTIFY", [] { relaydetail::postPushNotify("alice", "t", "b"); }},
        {"PUSH_NOTIFY_DATA", [] { relaydetail::postPushNotifyData("alice", {{"type", "DISJOINED"}}); }},
        {"TD_EMAIL_NOTIFY", [] { httpEmailNotify("a@example.com", "s", "b"); }},
        {"GET_USERNAME", [&] { account = httpGetUserName("alice"); }},
        {"TDADMIN_SIGNUPUSER_IFNEEDED", [] { httpTdAdminSignupUserIfNeeded("alice", "p", "a@example.com", "A", {}); }},
        {"UPDATE_JOINREQUEST_STATUS", [&] { nodeApi = callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED"); }},
    };
    for (const auto& [name, relay] : relays) {
        const auto started = std::chrono::steady_clock::now();
        relay();
        // The limit is one second; the bound is generous for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << name;
    }
    // Six relays, six requests: each one reached the stalled cloud, and none was repeated after
    // its timeout.
    EXPECT_EQ(sim().requests().size(), std::size(relays));
    EXPECT_TRUE(account.empty());
    ASSERT_FALSE(nodeApi.has_value());
    EXPECT_TRUE(nodeApi.error().message.starts_with("failed to call Node API: ")) << nodeApi.error().message;

    // A relay waiting on the cloud holds no lock: the shared state can be taken meanwhile.
    setHttpTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(8000)});
    // With the limit raised to eight seconds, this call stays in flight long enough for the lock
    // to be tried while it waits.
    auto waiting = std::async(std::launch::async, [] {
        return callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED");
    });
    // Waits for the seventh request, the six above plus this one, so the call is known to be on
    // the wire before the lock is taken.
    sim().waitForRequests(std::size(relays) + 1);
    {
        // If the relay held the lock, this line would block until the relay had given up, and the
        // poll below would find it finished instead of still running.
        auto lock = lockStateExclusive();
        EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // The inner scope has released the lock by now, so the relay can finish even if it needs the
    // shared state.
    EXPECT_FALSE(waiting.get().has_value());

    // Once the cloud answers again, so do the relays.
    sim().configure({{"stalled", false}});
    EXPECT_TRUE(callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED").has_value());
}

TEST_F(RelayTest, RepliesHoldingSecretsAreNotTraced) {
    const std::string apikey = "cloud-reply-apikey-5150";
    const std::string keyMaterial = "kiv-key-material-8128";
    currentLogLevel = DEBUG;
    // Both replies carry the same secrets by different routes: the user name reply is parsed into
    // a table, while the 403 reply ends up in the text of an error.
    sim().configure({{"username_reply", {{"username", "alice"}, {"apikey", apikey}, {"kiv", keyMaterial + " iv"}}},
                     {"joinrequest_status", 403},
                     {"joinrequest_body", encodeJson(Json{{"error", "denied"}, {"apikey", apikey}, {"kiv", keyMaterial}})}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(httpGetUserName("alice").at("username"), "alice");
    auto refused = callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED");
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused.has_value());
    const std::string& message = refused.error().message;
    EXPECT_TRUE(message.starts_with("Node API returned status 403: ")) << message;
    // The harmless part of the reply is kept, so the message still says why the call was refused
    // while the secrets are left out.
    EXPECT_NE(message.find("denied"), std::string::npos) << message;
    // Shows that the reply was traced at all. With an empty trace the searches below would pass
    // without proving anything.
    EXPECT_NE(trace.find("GET_USERNAME reply status 200"), std::string::npos) << trace;
    for (const std::string& secret : {apikey, keyMaterial}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }

    // A long reply that is not JSON is cut to a short beginning.
    sim().configure({{"joinrequest_body", std::string(5000, 'z')}});
    auto cut = callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED");
    ASSERT_FALSE(cut.has_value());
    // The whole message stays under 200 characters for a reply of 5000, and it names the full size
    // so that the cut can be seen.
    EXPECT_LT(cut.error().message.size(), 200u) << cut.error().message;
    EXPECT_NE(cut.error().message.find("(5000 bytes)"), std::string::npos) << cut.error().message;
}

TEST_F(RelayTest, UntrustedServerCertificateIsRefused) {
    // A self-signed certificate for localhost that no trusted CA signed.
    CloudSim untrusted(otherCertificate("test-certs-untrusted", "localhost", {.selfSigned = true}));
    Settings next = settings();
    next.cloudUrl = untrusted.baseUrl();
    setSettings(next);

    // The direct post makes the refusal visible as a result. httpEmailNotify returns nothing, so
    // for it the test shows only that it comes back.
    auto direct = httpPostJson(settings().apiPbxUrl(), "{}");
    EXPECT_FALSE(direct.has_value());
    httpEmailNotify("a@example.com", "s", "b");
    EXPECT_FALSE(callNodeAPI("UPDATE_JOINREQUEST_STATUS", "h", "u", "r", "k", "APPROVED").has_value());
    // The trusted stand-in still answers with the same settings otherwise.
    next.cloudUrl = sim().baseUrl();
    setSettings(next);
    EXPECT_TRUE(httpPostJson(settings().apiPbxUrl(), "{}").has_value());
}
// Runs without the fixture, so it points the settings at its own cloud and puts the settings and
// the API key back at the end for the tests that follow.
TEST(PushNotify, PostsOneValidBodyAndSurvivesAnUnreachableCloud) {
    CloudSim cloud;
    Settings saved = settings();
    Settings changed = saved;
    changed.cloudUrl = cloud.baseUrl();
    changed.caFile = testCertificates().caFile;
    setSettings(changed);
    std::string savedKey = configValue("apikey");
    {
        // The braces release the lock before pushNotify runs. The key written here is the one
        // expected in its body.
        auto lock = lockStateExclusive();
        coreState().config["apikey"] = "key-1";
    }
    pushNotify("ivy", "PBX", "say \"hi\"\nnow <b>");
    auto requests = cloud.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/tandrel");
    // pushNotify has its own path and member order: it posts to /api/tandrel with the title before
    // the body, while the relay pushes post to /api/pbx with the body first.
    EXPECT_EQ(requests[0].body,
              R"({"apikey":"key-1","action":"PUSH_NOTIFY","notif_to":"ivy","notif_title":"PBX",)"
              R"("notif_body":"say \"hi\"\nnow \u003cb\u003e"})");
    EXPECT_EQ(Json::parse(requests[0].body)["notif_body"], "say \"hi\"\nnow <b>");

    // Nothing is expected to listen on a free port, so the connection fails.
    changed.cloudUrl = "https://127.0.0.1:" + std::to_string(freePort());
    setSettings(changed);
    pushNotify("ivy", "PBX", "lost");  // returns; nothing to report
    setSettings(saved);
    auto lock = lockStateExclusive();
    coreState().config["apikey"] = savedKey;
}

}  // namespace
