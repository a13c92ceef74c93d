// The join-request administration in the real binary: the list page with paging and
// search, the full approval with its report to the cloud stand-in (and what a refusal
// there leaves behind), the denial, the plain status change and the deletion, each
// behind the admin session.
#include "tests/console/console_fixture.h"
#include "tests/onboarding/onboarding_fixture.h"

#include <cstdio>
#include <cstring>

using namespace onboarding_test;

namespace {

std::string seedRequest(const std::string& id, const std::string& username, int status, const std::string& created,
                        const std::string& roleid = "customer") {
    return "INSERT INTO joinrequests (id, hostname, email, username, name, created, status, auto_join, roleid) "
           "VALUES ('" + id + "', 'pbx.w', '" + username + "@x.test', '" + username + "', 'Name " + username + "', '" +
           created + "', " + std::to_string(status) + ", 0, '" + roleid + "');";
}

class JoinAdminTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        options.configMembers = adminConfig;
        // wendy has two requests, in status 1 and 0, so that approving one shows the effect on the
        // other. jules has an empty role, and the last username carries markup for the escaping
        // check.
        std::string seed = seedRequest("w-1", "wendy", 1, "2025-01-01T00:00:01+00:00") +
                           seedRequest("w-2", "wendy", 0, "2025-01-01T00:00:02+00:00") +
                           seedRequest("v-1", "victor", 1, "2025-01-01T00:00:03+00:00") +
                           seedRequest("d-1", "dora", 1, "2025-01-01T00:00:04+00:00") +
                           seedRequest("a-1", "abe", 1, "2025-01-01T00:00:05+00:00") +
                           seedRequest("x-1", "xena", 1, "2025-01-01T00:00:06+00:00") +
                           seedRequest("j-1", "jules", 0, "2025-01-01T00:00:07+00:00", "") +
                           seedRequest("h-1", "<i>zed", 1, "2025-01-01T00:00:08+00:00");
        // Ten requests "pg-NN" and two "pgx-NN", created in that order.
        for (int i = 1; i <= 12; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, i <= 10 ? "pg-%02d" : "pgx-%02d", i);
            // The last two digits of the name become the seconds, so 3 gives "pg-03" created at
            // 00:00:03 and 11 gives "pgx-11" at 00:00:11. The February date sorts all of them
            // behind the January rows above.
            seed += seedRequest(name, name, 1, "2025-02-01T00:00:" + std::string(name).substr(std::strlen(name) - 2) +
                                                   "+00:00");
        }
        options.seedSql = seed;
        // The role "customer" walks 300 to 309, "default" 310 to 319.
        for (const char* number : {"300", "301", "310"}) options.endpoints.push_back({number, number});
        // The endpoints match the users approved through /join-approve: 300 and 301 for wendy and
        // victor, 310 for jules.
        options.asteriskFiles = {{"pjsip.auth.conf", authFile({"300", "301", "310"})}};
        api.start(options);
        // The login needs the port of a running server. If the start failed it is skipped, and
        // SetUp reports the reason.
        if (api.ready()) session = console_test::consoleLogin(api->port());
    }
    static void TearDownTestSuite() { api.stop(); }
    // A failed assertion here keeps the test body from running, so no test works without a server
    // or a session. The reset drops the requests recorded and the refusals configured by the test
    // before, which the checks on the number of cloud reports rely on.
    void SetUp() override {
        ASSERT_TRUE(api.ready()) << api.failure;
        ASSERT_NE(session.cookie, "");
        api->cloud().reset();
    }

    // The headers are taken by value, so adding the session leaves the shared header lists
    // unchanged. Without a session both the cookie and the form token are left out.
    static HttpsResult send(const std::string& method, const std::string& target, const std::string& body = {},
                            Headers headers = jsonHeaders, bool withSession = true) {
        // As the page's script sends it, the session's form token beside the cookie.
        if (withSession) headers.insert(headers.end(), {{"Cookie", session.cookie}, {"X-Form-Token", session.formToken}});
        return httpsRequest("127.0.0.1", api->port(), method, target, headers, body);
    }
    // Reads the database directly instead of a page, so the result is text: "2" after an approval,
    // "-1" after a denial.
    static std::string statusOf(const std::string& id) {
        return queryValue(*api, "SELECT status FROM joinrequests WHERE id = '" + id + "'");
    }

    // Static because googletest builds a new fixture object for each test, while the server and
    // the session have to outlive them.
    static inline SuiteServer api;
    static inline console_test::ConsoleSession session;
};

}  // namespace

TEST_F(JoinAdminTest, ApprovalCreatesTheUserAssignsAndReportsToTheCloud) {
    // The key is upper case here and lower case in the other tests; both spellings are accepted.
    HttpsResult reply = send("POST", "/join-approve", R"({"ID":"w-1"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(bodyJson(reply), Json({{"status", "success"}}));

    EXPECT_EQ(queryValue(*api, "SELECT email, name, roleid FROM users WHERE username = 'wendy'"),
              "wendy@x.test\tName wendy\tcustomer");
    // 300 is the first number of the customer range and still free, as long as no other customer
    // was approved before.
    EXPECT_EQ(queryValue(*api, "SELECT extension FROM userextensions WHERE username = 'wendy'"), "300");
    std::vector<CloudRequest> sent = api->cloud().requests();
    // Must stop the test on a mismatch, since sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/tandrel");
    // Compared as text, so the order of the keys counts too. The report names w-1 alone, although
    // w-2 is approved along with it.
    EXPECT_EQ(sent[0].body, R"({"action":"UPDATE_JOINREQUEST_STATUS","hostname":"pbx.w","username":"wendy",)"
                            R"("request_id":"w-1","apikey":")" + std::string(CloudSim::defaultApiKey) +
                                R"(","status":"APPROVED"})");
    // Every request of the user is approved.
    EXPECT_EQ(statusOf("w-1"), "2");
    EXPECT_EQ(statusOf("w-2"), "2");
    EXPECT_NE(api->server().process().stdoutText().find("📥 POST /join-approve"), std::string::npos);
}

// The user and the extension are stored before the cloud is asked, and the status changes after it
// agrees. A refusal therefore leaves a user behind while the request stays at 1, ready to be
// approved again.
TEST_F(JoinAdminTest, ACloudRefusalKeepsTheOldStatusAndTheNewUser) {
    api->cloud().configure({{"joinrequest_status", 500}});
    HttpsResult refused = send("POST", "/join-approve", R"({"id":"v-1"})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Failed to approve\n");
    EXPECT_EQ(statusOf("v-1"), "1");
    EXPECT_EQ(queryValue(*api, "SELECT roleid FROM users WHERE username = 'victor'"), "customer");
    const std::string extension = queryValue(*api, "SELECT extension FROM userextensions WHERE username = 'victor'");
    // 301 when wendy already holds 300, 300 when this test runs alone.
    EXPECT_TRUE(extension == "300" || extension == "301") << extension;

    // Repeated once the cloud agrees: the user and its extension are reused.
    api->cloud().reset();
    EXPECT_EQ(send("POST", "/join-approve", R"({"id":"v-1"})").status, 200);
    EXPECT_EQ(statusOf("v-1"), "2");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = 'victor'"), "1");
    EXPECT_EQ(queryValue(*api, "SELECT extension FROM userextensions WHERE username = 'victor'"), extension);
}

TEST_F(JoinAdminTest, ARequestWithoutARoleGivesTheRoleOfAJoin) {
    // As a join or a check-in records it: no role.
    EXPECT_EQ(send("POST", "/join-approve", R"({"id":"j-1"})").status, 200);
    // The empty role falls back to "default", whose range starts at 310, hence the extension
    // below.
    EXPECT_EQ(queryValue(*api, "SELECT roleid FROM users WHERE username = 'jules'"), "default");
    EXPECT_EQ(queryValue(*api, "SELECT extension FROM userextensions WHERE username = 'jules'"), "310");
    EXPECT_EQ(statusOf("j-1"), "2");
}

TEST_F(JoinAdminTest, ApproveAndDenyRefusals) {
    struct Case {
        const char* name;
        std::string path, method, body;
        bool withSession;
        int status;
        std::string text;
    };
    // A body of null counts as one without an id, while an array or a numeric id is an invalid
    // body. An unknown id gets the same answer as a cloud refusal, and the id with quotes is
    // looked up literally and matches no row.
    const std::vector<Case> cases = {
        {"approve without session", "/join-approve", "POST", R"({"id":"x-1"})", false, 401, "Unauthorized"},
        {"approve by GET", "/join-approve", "GET", "", true, 405, "Method not allowed"},
        {"approve without id", "/join-approve", "POST", R"({"name":"x-1"})", true, 400, "Missing ID"},
        {"approve with null", "/join-approve", "POST", "null", true, 400, "Missing ID"},
        {"approve numeric id", "/join-approve", "POST", R"({"id":5})", true, 400, "Invalid request body"},
        {"approve not JSON", "/join-approve", "POST", "id=x-1", true, 400, "Invalid request body"},
        {"approve unknown id", "/join-approve", "POST", R"({"id":"no-such"})", true, 500, "Failed to approve"},
        {"approve quoted id", "/join-approve", "POST", R"({"id":"x-1' OR '1'='1"})", true, 500, "Failed to approve"},
        {"deny without session", "/join-deny", "POST", R"({"id":"x-1"})", false, 401, "Unauthorized"},
        {"deny by GET", "/join-deny", "GET", "", true, 405, "Method not allowed"},
        {"deny an array", "/join-deny", "POST", R"(["x-1"])", true, 400, "Invalid request body"},
        {"deny empty id", "/join-deny", "POST", R"({"id":""})", true, 400, "Missing ID"},
    };
    for (const Case& c : cases) {
        HttpsResult reply = send(c.method, c.path, c.body, jsonHeaders, c.withSession);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.text + "\n") << c.name;
    }
    // The cases name x-1 wherever they name a seeded request, so its status, the absent user and
    // the silent cloud show that no refusal had a side effect.
    EXPECT_EQ(statusOf("x-1"), "1");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username = 'xena'"), "0");
    EXPECT_TRUE(api->cloud().requests().empty());
}

TEST_F(JoinAdminTest, DenialAndTheStatusChangeTouchOnlyTheStoredStatus) {
    HttpsResult denied = send("POST", "/join-deny", R"({"id":"d-1"})");
    EXPECT_EQ(denied.status, 200);
    EXPECT_EQ(bodyJson(denied), Json({{"status", "success"}}));
    EXPECT_EQ(statusOf("d-1"), "-1");

    auto action = [](const std::string& method, const std::string& body, bool withSession = true) {
        return send(method, "/join/action", body, formHeaders, withSession);
    };
    // Unlike /join-approve, this route just writes the status, so a-1 can go from 1 to 2 and on to
    // -1.
    HttpsResult approved = action("POST", "id=a-1&action=JOIN_APPROVED");
    EXPECT_EQ(approved.status, 200);
    EXPECT_EQ(approved.body, "Success");
    EXPECT_EQ(statusOf("a-1"), "2");
    EXPECT_EQ(action("POST", "id=a-1&action=JOIN_DENIED").body, "Success");
    EXPECT_EQ(statusOf("a-1"), "-1");
    // An id without a row is no error here, in contrast to /join-approve.
    EXPECT_EQ(action("POST", "id=no-such&action=JOIN_DENIED").body, "Success");
    // Nothing beyond the status: no user, no cloud report.
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM users WHERE username IN ('abe', 'dora')"), "0");
    EXPECT_TRUE(api->cloud().requests().empty());

    struct Case {
        const char* name;
        std::string method, body;
        bool withSession;
        int status;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {"GET", "GET", "", true, 405, "Method Not Allowed"},
             {"no session", "POST", "id=a-1&action=JOIN_APPROVED", false, 401, "Unauthorized"},
             {"lower case", "POST", "id=a-1&action=join_denied", true, 400, "Missing or invalid parameters"},
             {"no id", "POST", "action=JOIN_APPROVED", true, 400, "Missing or invalid parameters"},
         }) {
        HttpsResult reply = action(c.method, c.body, c.withSession);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.text + "\n") << c.name;
    }
    // The body opens with the boundary but is cut off, which is reported as a form that can't be
    // parsed, not as missing parameters.
    HttpsResult broken = send("POST", "/join/action", "--b\r\nbroken", {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.body, "Invalid form data\n");
    EXPECT_EQ(statusOf("a-1"), "-1");
}

TEST_F(JoinAdminTest, DeletionNeedsTheSession) {
    // The answer is 200 even though nothing was deleted, so the status alone proves little; the
    // page text and the row checked below do.
    HttpsResult anonymous = send("POST", "/deletejoin", "id=x-1", formHeaders, false);
    EXPECT_EQ(anonymous.status, 200);  // the login page
    EXPECT_NE(anonymous.body.find("password"), std::string::npos);
    // The method is checked before the session: without one, a GET gets 405 and not the login
    // page.
    EXPECT_EQ(send("GET", "/deletejoin?id=x-1", "", {}, false).status, 405);
    EXPECT_EQ(statusOf("x-1"), "1");

    HttpsResult noId = send("POST", "/deletejoin", "", formHeaders);
    EXPECT_EQ(noId.status, 400);
    EXPECT_EQ(noId.body, "Missing ID\n");

    HttpsResult deleted = send("POST", "/deletejoin", "id=x-1", formHeaders);
    EXPECT_EQ(deleted.status, 303);
    EXPECT_EQ(deleted.header("location"), "/joinrequests");
    // The message for the next page travels in a cookie, with "+" for the space.
    EXPECT_NE(deleted.header("set-cookie").find("flash=Request+deleted."), std::string::npos) << deleted.header("set-cookie");
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM joinrequests WHERE id = 'x-1'"), "0");
}

TEST_F(JoinAdminTest, TheListPagesAndSearches) {
    auto page = [](const std::string& query) { return send("GET", "/joinrequests" + query, "", {}); };
    auto has = [](const HttpsResult& r, const std::string& text) { return r.body.find(text) != std::string::npos; };

    // At most eight older rows come before pg-01, so a list of ten, oldest first, would show it to
    // an administrator.
    HttpsResult anonymous = send("GET", "/joinrequests", "", {}, false);
    EXPECT_FALSE(has(anonymous, "pg-01"));

    // Exactly ten matches: a next page is offered although it is empty.
    HttpsResult first = page("?search=%20pg-%20");
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(has(first, "pg-01") && has(first, "pg-10")) << first.body.substr(0, 400);
    // "pg-" needs the dash right after "pg", which "pgx-11" lacks.
    EXPECT_FALSE(has(first, "pgx-11"));
    EXPECT_TRUE(has(first, "Page 1"));
    // Ten rows fill the page, and a full page is enough to offer the next one.
    EXPECT_TRUE(has(first, "value=\"2\">Next"));
    EXPECT_TRUE(has(first, "value=\"pg-\""));  // the search, trimmed
    EXPECT_FALSE(has(first, "Previous"));
    EXPECT_LT(first.body.find("pg-01"), first.body.find("pg-02"));  // oldest first

    // "pg" matches all twelve names, so rows 11 and 12 are left for page 2. Two rows don't fill
    // it, and no further page is offered.
    HttpsResult second = page("?search=pg&page=2");
    EXPECT_TRUE(has(second, "pgx-11") && has(second, "pgx-12"));
    EXPECT_FALSE(has(second, ">pg-01<"));
    EXPECT_TRUE(has(second, "Previous"));
    EXPECT_FALSE(has(second, "Next"));

    // A page past the end is shown empty under its own number, not moved back to the last one.
    HttpsResult further = page("?search=pg&page=7");
    EXPECT_TRUE(has(further, "Page 7"));
    EXPECT_FALSE(has(further, ">pg-01<"));

    for (const char* odd : {"?search=pg&page=0", "?search=pg&page=abc", "?search=pg&page=-3"}) {
        HttpsResult r = page(odd);
        EXPECT_TRUE(has(r, "Page 1")) << odd;
        EXPECT_TRUE(has(r, "pg-01")) << odd;
    }
    // Too large for a 64-bit integer, so it is treated like the unreadable numbers above.
    HttpsResult far = page("?search=pg&page=99999999999999999999");
    EXPECT_TRUE(has(far, "Page 1"));

    // The search is a LIKE pattern: "_" stands for any one character.
    HttpsResult wild = page("?search=pg_0");
    // "pg_0" fits "pg-01" with "_" taking the dash; taken literally it would match none of the
    // seeded names.
    EXPECT_TRUE(has(wild, "pg-01"));

    // Texts from outside are escaped.
    HttpsResult markup = page("?search=zed");
    EXPECT_TRUE(has(markup, "&lt;i&gt;zed"));
    EXPECT_FALSE(has(markup, "<i>zed"));
}
