// "/checkin" and "/checkout" in the real binary: only the check-in host's own address
// (127.0.0.1 here, what "localhost" resolves to) gets through; check-in creates the user
// and binds within a group, check-out ends a whole group at the PBX and in the store.
#include "tests/onboarding/onboarding_fixture.h"

#include <set>

using namespace onboarding_test;

namespace {

// Both are loopback addresses, so one machine can play the admitted host and another caller. The
// address handed to postFrom decides which one a request comes from.
constexpr const char* kCloud = "127.0.0.1";
constexpr const char* kStranger = "127.0.0.2";

// One server and one database serve the whole suite, and SetUp clears only what the PBX simulator
// recorded. Bindings therefore survive from test to test, and later check-ins use fresh group
// names to push them out: 401, left in G1 by the first test, is taken over by the check-in in G5.
class CheckinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        // The seed gives "held" two bindings, 403 inside G9 and 404 with no group, so a takeover
        // can be tested from both states.
        options.seedSql = seedUser("held", "employee", "held@x.test") + seedBinding("held", "403", "G9") +
                          seedBinding("held", "404");
        for (const char* number : {"401", "402", "403", "404"})
            options.endpoints.push_back({number, std::string("Room ") + number});
        // The passwords in the replies come from this file; extension 401 is answered with
        // "pw401".
        options.asteriskFiles = {{"pjsip.auth.conf", authFile({"401", "402", "403", "404"})}};
        api.start(options);
    }
    static void TearDownTestSuite() { api.stop(); }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, and it must come before the next
        // line, which already uses the server.
        ASSERT_TRUE(api.ready()) << api.failure;
        api->pbx()->reset();
    }

    static HttpsResult checkin(const Json& body, const std::string& from = kCloud) {
        return postFrom(*api, from, "/checkin", body.dump());
    }
    static HttpsResult checkout(const Json& body, const std::string& from = kCloud) {
        return postFrom(*api, from, "/checkout", body.dump());
    }
    static Json visit(const std::string& user, const std::string& exten, const std::string& group) {
        return {{"username", user}, {"exten_num", exten}, {"groupid", group}};
    }
    // Gives one line for each holder, user name and group separated by a tab, sorted by name so
    // that shared extensions compare reliably. Each line keeps its newline.
    static std::string bindingsOf(const std::string& exten) {
        return api->query("SELECT username, groupid FROM userextensions WHERE extension = '" + exten +
                          "' ORDER BY username");
    }
    static inline SuiteServer api;
};

}  // namespace

TEST_F(CheckinTest, CheckinCreatesTheUserAndBindsWithinTheGroup) {
    Json body = visit("guest1", "401", "G1");
    body["name"] = "Guest One";
    body["email"] = "g1@x.test";
    body["firstname"] = 7;  // not a text: read as empty
    HttpsResult reply = checkin(body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    Json json = bodyJson(reply);
    EXPECT_EQ(json["statusCode"], 200);
    EXPECT_EQ(json["roleid"], "default");
    EXPECT_EQ(json["data"], Json::array({{{"auth_password", "pw401"}, {"auth_user", "401"}, {"display_name", "Room 401"},
                                          {"roleid", "default"}, {"sip_portnum", ":8089"},
                                          {"sip_server", "pbx.example.test"}}}));
    // The two tabs in a row enclose the empty firstname, which is what the number 7 was stored as.
    EXPECT_EQ(queryValue(*api, "SELECT name, email, firstname, roleid FROM users WHERE username = 'guest1'"),
              "Guest One\tg1@x.test\t\tdefault");
    EXPECT_EQ(bindingsOf("401"), "guest1\tG1\n");
    // The id is generated, so only its form is checked. The text from the first tab on is known
    // and compared exactly.
    std::string recorded = queryValue(*api, "SELECT id, hostname, status FROM joinrequests WHERE username = 'guest1'");
    EXPECT_TRUE(isUuidText(recorded.substr(0, recorded.find('\t')))) << recorded;
    EXPECT_EQ(recorded.substr(recorded.find('\t')), "\tpbx.example.test\t0");

    // Again: still one binding, one recorded request.
    EXPECT_EQ(bodyJson(checkin(body))["data"].size(), 1u);
    EXPECT_EQ(bindingsOf("401"), "guest1\tG1\n");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM joinrequests WHERE username = 'guest1'"), "1");
}

// The group decides between taking over and sharing. A check-in from a different group removes the
// earlier holder, while one from the same group adds a second row for the extension.
TEST_F(CheckinTest, AnotherGroupTakesTheExtensionTheSameGroupShares) {
    // 403 is held in G9 and 404 outside any group: a check-in in G2 takes them over.
    checkin(visit("guest2", "403", "G2"));
    EXPECT_EQ(bindingsOf("403"), "guest2\tG2\n");
    checkin(visit("guest2", "404", "G2"));
    EXPECT_EQ(bindingsOf("404"), "guest2\tG2\n");

    checkin(visit("guest3", "402", "G3"));
    Json second = bodyJson(checkin(visit("guest4", "402", "G3")));
    EXPECT_EQ(second["data"][0]["auth_user"], "402");
    EXPECT_EQ(bindingsOf("402"), "guest3\tG3\nguest4\tG3\n");
}

TEST_F(CheckinTest, CheckoutEndsTheWholeGroupAtThePbx) {
    checkin(visit("guest5", "401", "G5"));
    checkin(visit("guest6", "402", "G5"));
    checkin(visit("guest7", "403", "G7"));
    // Clears the record after the check-ins, so the actions counted below come from the check-out
    // alone.
    api->pbx()->reset();

    // The request names only guest5 on 401, but the group is what ends: guest6 on 402 goes as
    // well, while guest7 in G7 stays.
    HttpsResult reply = checkout(visit("guest5", "401", "G5"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"statusCode\":200}\n");
    // A set makes the check independent of the order in which the endpoints are unregistered.
    std::set<std::string> unregistered;
    for (const AmiHeaders& action : api->pbx()->actionsNamed("PJSIPUnregister"))
        unregistered.insert(AmiMessage{action}.value("Endpoint"));
    EXPECT_EQ(unregistered, (std::set<std::string>{"401", "402"}));
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM userextensions WHERE groupid = 'G5'"), "0");
    EXPECT_EQ(bindingsOf("403"), "guest7\tG7\n");

    // A group without bindings still answers 200.
    EXPECT_EQ(checkout(visit("x", "1", "G-none")).body, "{\"statusCode\":200}\n");
}

TEST_F(CheckinTest, StrangersAndBrokenBodiesChangeNothing) {
    // Creates a real binding in G8 for the refused requests to aim at, so that a wrongly accepted
    // one would show up.
    checkin(visit("guest8", "404", "G8"));
    // The fixed sort order lets the whole table be compared as one text before and after.
    const std::string before = api->query("SELECT username, extension, groupid FROM userextensions ORDER BY 1, 2, 3");
    api->pbx()->reset();

    // Another address, even naming the check-in host in forwarding headers.
    const Headers claiming = {{"Content-Type", "application/json"}, {"X-Forwarded-For", kCloud}, {"X-Real-IP", kCloud}};
    for (const char* path : {"/checkin", "/checkout"}) {
        HttpsResult refused = postFrom(*api, kStranger, path, visit("intruder", "404", "G8").dump(), claiming);
        // A refusal also has status 200. It differs from a success by its empty body and the
        // absent CORS header.
        EXPECT_EQ(refused.status, 200) << path;
        EXPECT_EQ(refused.body, "") << path;
        EXPECT_EQ(refused.header("access-control-allow-origin"), "") << path;
    }
    struct Case {
        const char* path;
        std::string body;
    };
    // The bodies cover text that is no JSON, an array, missing members, a number in place of a
    // text, and empty values. An empty username gets no body at "/checkout", whereas "/checkin"
    // answers it with 501 below.
    for (const Case& c : std::vector<Case>{
             {"/checkin", "not json"},
             {"/checkin", "[]"},
             {"/checkin", R"({"username":"intruder","exten_num":"404"})"},
             {"/checkin", R"({"username":"intruder","exten_num":404,"groupid":"G8"})"},
             {"/checkout", R"({"username":"","exten_num":"404","groupid":"G8"})"},
             {"/checkout", R"({"username":"guest8","exten_num":"404","groupid":""})"},
             {"/checkout", R"({"username":"guest8","groupid":"G8"})"},
         }) {
        HttpsResult reply = postFrom(*api, kCloud, c.path, c.body);
        EXPECT_EQ(reply.status, 200) << c.path << " " << c.body;
        EXPECT_EQ(reply.body, "") << c.path << " " << c.body;
    }
    // An empty username names no one: no user is made and nothing is bound.
    EXPECT_EQ(checkin(visit("", "404", "G8")).body, "{\"statusCode\":501}\n");
    EXPECT_EQ(api->query("SELECT username, extension, groupid FROM userextensions ORDER BY 1, 2, 3"), before);
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = ''"), "0");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = 'intruder'"), "0");
    // Some of the refused check-outs name the existing group G8, so an unregister here would mean
    // that one of them was carried out.
    EXPECT_TRUE(api->pbx()->actionsNamed("PJSIPUnregister").empty());
}
