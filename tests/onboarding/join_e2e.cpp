// "/join" in the real binary: replies for new and known users with and without
// auto-join, the administrators' notice, the recorded join requests, and the requests
// that get an empty body.
#include "tests/onboarding/onboarding_fixture.h"

#include <thread>

using namespace onboarding_test;

namespace {

// Builds the plaintext of a join request. Without autoJoin the member is left out altogether,
// which is not the same as false: a missing member leaves the decision to the server's
// configuration, while true or false overrides it.
Json join(const std::string& username, const std::string& email, std::optional<bool> autoJoin = std::nullopt) {
    Json request = {{"type", "join"}, {"username", username}, {"email", email}, {"name", "N " + username},
                    {"firstname", "F"}, {"lastname", "L"}, {"phonenumber", "555"}};
    if (autoJoin) request["auto_join"] = *autoJoin;
    return request;
}

// Prepares a server whose PBX already has 310 to 312, the first three numbers of the default
// role's range, so the first free one can be handed out with a known name and password.
ApiServerOptions joinServer(const std::string& autoJoin, const std::string& seedSql) {
    ApiServerOptions options;
    // The value is a raw piece of JSON that continues an object, hence the leading comma: "no"
    // gives ,"auto_join":"no".
    options.configMembers = R"(,"auto_join":")" + autoJoin + "\"";
    options.seedSql = seedSql;
    // The role "default" walks 310 to 319.
    for (const char* number : {"310", "311", "312"}) options.endpoints.push_back({number, std::string("Desk ") + number});
    options.asteriskFiles = {{"pjsip.auth.conf", authFile({"310", "311", "312"})}};
    return options;
}

// auto_join "no", two administrators, a user with an extension and one without.
class JoinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // "known" holds 310, so the next number handed out is 311. The row for "loaded" has a
        // foreign hostname, status 1 and a time in 2020, which shows later which columns a
        // repeated join touches.
        api.start(joinServer("no", seedUser("admin1", "admin", "a1@x.test") + seedUser("admin2", "admin", "a2@x.test") +
                                       seedUser("known", "employee", "known@x.test") + seedBinding("known", "310") +
                                       seedUser("bare", "customer", "bare@x.test") +
                                       "INSERT INTO joinrequests (id, hostname, email, username, name, created, status) "
                                       "VALUES ('seed-1', 'pbx.s', 'loaded@x.test', 'loaded', 'L', "
                                       "'2020-01-01T00:00:00+00:00', 1);"));
    }
    static void TearDownTestSuite() { api.stop(); }
    void SetUp() override {
        ASSERT_TRUE(api.ready()) << api.failure;
        // Only the recorded cloud requests are cleared. The database stays as earlier tests left
        // it, so the tests use user names of their own and select rows by them.
        api->cloud().reset();
    }
    static inline SuiteServer api;
};

// auto_join "yes" and no administrator.
class JoinAutoTest : public ::testing::Test {
protected:
    // "staff" is no administrator and has no extension, so there is nobody to notify and 310 is
    // still free.
    static void SetUpTestSuite() { api.start(joinServer("yes", seedUser("staff", "employee", "staff@x.test"))); }
    static void TearDownTestSuite() { api.stop(); }
    void SetUp() override {
        ASSERT_TRUE(api.ready()) << api.failure;
        api->cloud().reset();
    }
    static inline SuiteServer api;
};

}  // namespace

TEST_F(JoinTest, NewUserWithoutAutoJoinWaitsAndTheAdministratorsAreTold) {
    HttpsResult reply = postJoin(*api, join("newbie", "newbie@x.test"));
    EXPECT_EQ(reply.status, 200);
    // The 502 is part of the JSON and means that the user has to wait; the HTTP status remains
    // 200.
    EXPECT_EQ(reply.body, "{\"statusCode\":502}\n");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");

    std::vector<Json> pushes = cloudRequests(*api, "PUSH_NOTIFY");
    // Two administrators share one push, with their names joined by a comma, rather than getting
    // one each.
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["notif_to"], "admin1,admin2");
    EXPECT_EQ(pushes[0]["notif_title"], "Join Request");
    EXPECT_EQ(pushes[0]["notif_body"], "Request to join from newbie@x.test");
    EXPECT_EQ(api->cloud().requests().back().path, "/api/pbx");

    // Waiting leaves a trace only in joinrequests: no user exists yet, and the row has status 0
    // and the server's own hostname.
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = 'newbie'"), "0");
    std::string row = queryValue(*api, "SELECT id, hostname, email, name, status FROM joinrequests WHERE username = 'newbie'");
    std::string id = row.substr(0, row.find('\t'));
    EXPECT_TRUE(isUuidText(id)) << row;
    EXPECT_EQ(row.substr(row.find('\t')), "\tpbx.example.test\tnewbie@x.test\tN newbie\t0");
}

TEST_F(JoinTest, AutoJoinInTheRequestOverridesTheConfiguration) {
    // The configuration says "no", so this 200 can only come from the true in the request.
    Json reply = bodyJson(postJoin(*api, join("eager", "eager@x.test", true)));
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["statusCode"], 200);
    EXPECT_EQ(reply["roleid"], "default");
    // 310 is bound to someone, 311 is the first free number of the role's range.
    ASSERT_EQ(reply["data"].size(), 1u) << reply;
    // Comparing the whole object also catches a surplus or missing member. The name and password
    // are those set up for 311 at the PBX.
    EXPECT_EQ(reply["data"][0],
              Json({{"auth_password", "pw311"}, {"auth_user", "311"}, {"display_name", "Desk 311"},
                    {"roleid", "default"}, {"sip_portnum", ":8089"}, {"sip_server", "pbx.example.test"}}));
    EXPECT_EQ(queryValue(*api, "SELECT firstname, lastname, name, roleid, phonenumber FROM users WHERE username = 'eager'"),
              "F\tL\tN eager\tdefault\t555");
    EXPECT_EQ(queryValue(*api, "SELECT extension FROM userextensions WHERE username = 'eager'"), "311");
    EXPECT_TRUE(cloudRequests(*api, "PUSH_NOTIFY").empty());
}

TEST_F(JoinTest, KnownUsersNeverWaitWhateverTheFlag) {
    // With an extension: the accounts, auto-join off or on.
    for (bool autoJoin : {false, true}) {
        Json reply = bodyJson(postJoin(*api, join("known", "known@x.test", autoJoin)));
        EXPECT_EQ(reply["statusCode"], 200) << autoJoin;
        EXPECT_EQ(reply["roleid"], "employee");
        // Stops here when the list is empty, since the next lines read its first element.
        ASSERT_EQ(reply["data"].size(), 1u) << reply;
        EXPECT_EQ(reply["data"][0]["auth_user"], "310");
        EXPECT_EQ(reply["data"][0]["auth_password"], "pw310");
    }
    // Without one and without auto-join: the role only, no "data", nothing assigned.
    HttpsResult bare = postJoin(*api, join("bare", "bare@x.test"));
    // The exact text proves that "data" is absent and not merely empty.
    EXPECT_EQ(bare.body, "{\"roleid\":\"customer\",\"statusCode\":200}\n");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM userextensions WHERE username = 'bare'"), "0");
    EXPECT_TRUE(cloudRequests(*api, "PUSH_NOTIFY").empty());
}

TEST_F(JoinTest, JoiningTwiceKeepsOneEntryWithTheNewerTime) {
    postJoin(*api, join("twice", "twice@x.test"));
    std::string first = queryValue(*api, "SELECT id, created FROM joinrequests WHERE username = 'twice'");
    // Waits longer than a second, so that the time differs even when it is kept in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The second join brings another email but the same username, and still has to land in the
    // same row.
    postJoin(*api, join("twice", "twice-other@x.test"));
    std::string second = queryValue(*api, "SELECT id, created FROM joinrequests WHERE username = 'twice'");
    ASSERT_EQ(second.find('\n'), std::string::npos) << second;  // one row
    // The part before the tab is the id, which must survive the second join.
    EXPECT_EQ(second.substr(0, second.find('\t')), first.substr(0, first.find('\t')));
    // The times are compared as text. This works because year, month, day and time follow each
    // other with fixed widths, so a later time sorts higher.
    EXPECT_GT(second.substr(second.find('\t')), first.substr(first.find('\t')));
    // Another user's join has a row of its own.
    postJoin(*api, join("other", "other@x.test"));
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM joinrequests WHERE username IN ('twice', 'other')"), "2");
}

TEST_F(JoinTest, ARequestLoadedAtStartIsTheOneAJoinRefreshes) {
    postJoin(*api, join("loaded", "loaded@x.test"));
    std::string row = queryValue(*api, "SELECT id, hostname, status, created FROM joinrequests WHERE username = 'loaded'");
    ASSERT_EQ(row.find('\n'), std::string::npos) << row;
    // The id, the hostname and the status 1 of the loaded row are kept. The hostname is not this
    // server's, so the row was not matched by it.
    EXPECT_TRUE(row.starts_with("seed-1\tpbx.s\t1\t20")) << row;
    // The text after the last tab is the time. The seeded "2020-01-01..." sorts below "2025", so
    // passing means that the join renewed it.
    EXPECT_GT(row.substr(row.rfind('\t') + 1), "2025");
}

TEST_F(JoinTest, UnusableRequestsGetAnEmptyBodyAndChangeNothing) {
    const std::string rowsBefore = queryValue(*api, "SELECT COUNT(*) FROM joinrequests");
    struct Case {
        const char* name;
        std::string body;
    };
    // The first four bodies fail before there is any plaintext. Those in apiEnvelope get that far
    // and fail on their content; "JOIN" shows that the type is case-sensitive. "deep" nests 200
    // arrays where a text is expected.
    const std::vector<Case> cases = {
        {"not JSON", "join me"},
        {"no data", "{\"payload\":\"x\"}"},
        {"data not a text", "{\"data\":5}"},
        {"data not base64", "{\"data\":\"%%%\"}"},
        {"plaintext not JSON", apiEnvelope("not json")},
        {"plaintext an array", apiEnvelope("[1,2]")},
        {"another type", apiEnvelope(R"({"type":"JOIN","username":"x1"})")},
        {"type missing", apiEnvelope(R"({"username":"x2"})")},
        {"username missing", apiEnvelope(R"({"type":"join","email":"x3@x.test"})")},
        {"username a number", apiEnvelope(R"({"type":"join","username":7})")},
        {"username an array", apiEnvelope(R"({"type":"join","username":["a'; DROP TABLE users; --"]})")},
        {"deep", "{\"data\":" + std::string(200, '[') + std::string(200, ']') + "}"},
    };
    for (const Case& c : cases) {
        // Sent without postJoin because these bodies must arrive exactly as written, broken
        // envelopes included.
        HttpsResult reply = httpsRequest("127.0.0.1", api->port(), "POST", "/join", jsonHeaders, c.body);
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.body, "") << c.name;
    }
    // A body over the limit is refused from its header alone.
    TlsTestConnection huge;
    ASSERT_TRUE(huge.open("127.0.0.1", api->port())) << huge.error();
    // Announces 2 MiB (2 * 1024 * 1024 = 2097152 bytes) and sends none of them, so the 413 can
    // only rest on the header.
    ASSERT_TRUE(huge.send("POST /join HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n"));
    EXPECT_EQ(huge.readResponse(std::chrono::seconds(10)).status, 413);
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM joinrequests"), rowsBefore);
    // No case may have caused a notice to the administrators either.
    EXPECT_TRUE(api->cloud().requests().empty());

    // SQL metacharacters in a usable request are only text.
    const std::string odd = "o'brien\"; DELETE FROM users; --";
    EXPECT_EQ(postJoin(*api, join(odd, "ob@x.test")).body, "{\"statusCode\":502}\n");
    // Looks the row up by email, since the odd username would need escaping in this query.
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM joinrequests WHERE email = 'ob@x.test'"), "1");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = 'known'"), "1");
}

TEST_F(JoinAutoTest, TheConfigurationDecidesWhenTheRequestIsSilent) {
    Json created = bodyJson(postJoin(*api, join("fresh", "fresh@x.test")));
    EXPECT_EQ(created["statusCode"], 200) << created;
    EXPECT_EQ(created["roleid"], "default");
    ASSERT_EQ(created["data"].size(), 1u) << created;
    // Here 310 is free, unlike in JoinTest, so the walk ends at its first number.
    EXPECT_EQ(created["data"][0]["auth_user"], "310");

    // The request's false wins over "yes"; with no administrator no notice goes out.
    HttpsResult waiting = postJoin(*api, join("shy", "shy@x.test", false));
    EXPECT_EQ(waiting.body, "{\"statusCode\":502}\n");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = 'shy'"), "0");
    EXPECT_TRUE(cloudRequests(*api, "PUSH_NOTIFY").empty());

    // An empty username is a request, but no user is made of it.
    EXPECT_EQ(postJoin(*api, join("", "anon@x.test")).body, "{\"statusCode\":501}\n");
    // With auto-join on, the empty name gets past the waiting step and is turned down when the
    // user would be made, hence 501 and not 502.
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = ''"), "0");
}
