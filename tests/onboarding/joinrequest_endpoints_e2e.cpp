// The plain JSON join-request endpoints in the real binary: their replies and error
// tables, and TANDREL_JOINREQUEST_PEERS admitting and refusing callers by the
// connection's own address.
#include "tests/onboarding/onboarding_fixture.h"

using namespace onboarding_test;

namespace {

// Only 127.0.0.2 may call the endpoints.
constexpr const char* kPeer = "127.0.0.2";

// One server runs for the whole suite, started with a list of admitted peers in its environment.
// Nothing is cleared between tests, so each test that stores rows uses its own ids and user names.
class JoinRequestEndpointsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        options.env = {{"TANDREL_JOINREQUEST_PEERS", "10.9.0.0/16, 127.0.0.2"}};
        api.start(options);
    }
    static void TearDownTestSuite() { api.stop(); }
    void SetUp() override { ASSERT_TRUE(api.ready()) << api.failure; }

    static HttpsResult post(const std::string& path, const std::string& body) { return postFrom(*api, kPeer, path, body); }
    // The condition is pasted into the statement as it stands, so callers write complete SQL with
    // quoted values.
    static std::string rows(const std::string& where) {
        return api->query("SELECT id, hostname, email, username, name, status, auto_join, roleid FROM joinrequests "
                          "WHERE " + where + " ORDER BY id");
    }
    static inline SuiteServer api;
};

}  // namespace

TEST_F(JoinRequestEndpointsTest, NewJoinRequestStoresAWaitingRequestAndAnswersIt) {
    HttpsResult reply = post("/new-joinrequest",
                             R"({"id":"r-1","username":"ann","hostname":"pbx.a","email":"ann@x.test","name":"Ann",)"
                             R"("phonenumber":"555","photo":"p.png"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    Json body = bodyJson(reply);
    // Two results are nested. The outer status 1 says that the request was processed, and the
    // inner statusCode says how the store fared: 202 here, but 500 under the same outer status
    // when the database refuses the row.
    EXPECT_EQ(body["status"], 1);
    EXPECT_EQ(body["msg"], "User ann processed");
    Json inner = body["data"];
    EXPECT_EQ(inner["statusCode"], 202);
    EXPECT_EQ(inner["count"], 1);
    // The time cannot be known in advance, so it is taken from the reply and put into the expected
    // object; the other members are compared with fixed values.
    const std::string created = inner["data"]["created"];
    // Status 1 and the role "customer" are set without being sent. The phone number comes back
    // empty although "555" was sent, and the photo is not part of the answer.
    EXPECT_EQ(inner["data"], Json({{"id", "r-1"}, {"hostname", "pbx.a"}, {"email", "ann@x.test"}, {"username", "ann"},
                                   {"name", "Ann"}, {"created", created}, {"created_human", ""}, {"status", 1},
                                   {"autojoin", 0}, {"roleid", "customer"}, {"phonenumber", ""}}));
    // Keys: the reply record in field order, the inner table sorted, the request in field order.
    EXPECT_TRUE(reply.body.starts_with(R"({"status":1,"msg":"User ann processed","data":{"count":1,"data":{"id":"r-1","hostname")"))
        << reply.body;
    EXPECT_EQ(rows("id = 'r-1'"), "r-1\tpbx.a\tann@x.test\tann\tAnn\t1\t0\tcustomer\n");

    // The same id again replaces the row; another id of the same user and host is a
    // row of its own, and each reply describes the request it wrote.
    body = bodyJson(post("/new-joinrequest", R"({"id":"r-1","username":"ann","hostname":"pbx.a","name":"Ann B"})"));
    EXPECT_EQ(body["data"]["statusCode"], 202);
    // The second body has no email, and the column is now empty: the row is replaced as a whole,
    // not merged with the old one.
    EXPECT_EQ(rows("id = 'r-1'"), "r-1\tpbx.a\t\tann\tAnn B\t1\t0\tcustomer\n");
    body = bodyJson(post("/new-joinrequest", R"({"id":"r-2","username":"ann","hostname":"pbx.a"})"));
    EXPECT_EQ(body["data"]["data"]["id"], "r-2");
    // Rows are told apart by id alone, so the same user and host can have both r-1 and r-2.
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM joinrequests WHERE username = 'ann'"), "2");
}

TEST_F(JoinRequestEndpointsTest, NewJoinRequestRefusals) {
    struct Case {
        const char* name;
        std::string body;
        std::string reply;
    };
    // A member that is empty or of the wrong type gets the same message as a missing one. The
    // message for the hostname says 'str_hostname', though the member is called "hostname".
    const std::vector<Case> cases = {
        {"not JSON", "{\"id\":", R"({"status":-1,"msg":"Invalid JSON format"})"},
        {"an array", "[]", R"({"status":-1,"msg":"Invalid JSON format"})"},
        {"no id", R"({"username":"u","hostname":"h"})", R"({"status":-1,"msg":"Missing 'id'"})"},
        {"id a number", R"({"id":5,"username":"u","hostname":"h"})", R"({"status":-1,"msg":"Missing 'id'"})"},
        {"empty username", R"({"id":"n-1","username":"","hostname":"h"})", R"({"status":-1,"msg":"Missing 'username'"})"},
        {"no hostname", R"({"id":"n-1","username":"u"})", R"({"status":-1,"msg":"Missing 'str_hostname'"})"},
    };
    for (const Case& c : cases) {
        HttpsResult reply = post("/new-joinrequest", c.body);
        // These errors come with HTTP status 200, so a caller has to read the status in the body.
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.body, c.reply + "\n") << c.name;
    }
    // Two of the cases carry the id n-1 and fail on a later member; neither may leave a row
    // behind.
    EXPECT_EQ(queryValue(*api, "SELECT COUNT(*) FROM joinrequests WHERE id = 'n-1'"), "0");

    // A value longer than its column is refused by the database: the inner result says so.
    Json body = bodyJson(post("/new-joinrequest", R"({"id":")" + std::string(60, 'x') + R"(","username":"u","hostname":"h"})"));
    // The id has 60 characters. The outer status still reports success, and only the inner table
    // tells of the failure.
    EXPECT_EQ(body["status"], 1);
    EXPECT_EQ(body["data"], Json({{"count", 0}, {"data", nullptr}, {"error", "Failed to create/update join request"},
                                  {"statusCode", 500}}));
}

TEST_F(JoinRequestEndpointsTest, GetJoinRequestFindsByUsernameAndHostname) {
    post("/new-joinrequest", R"({"id":"g-1","username":"gus","hostname":"pbx.g","email":"gus@x.test"})");
    HttpsResult found = post("/get-joinrequest", R"({"username":"gus","hostname":"pbx.g"})");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.header("content-type"), "application/json");
    Json body = bodyJson(found);
    EXPECT_EQ(body["count"], 1);
    EXPECT_EQ(body["data"]["id"], "g-1");
    // The found record comes without the inner statusCode that "/new-joinrequest" adds.
    EXPECT_FALSE(body.contains("statusCode"));

    // The username exists, but with another hostname. Both have to match, and a miss is a count of
    // 0 with status 200, not an error.
    HttpsResult missing = post("/get-joinrequest", R"({"username":"gus","hostname":"pbx.other"})");
    EXPECT_EQ(missing.status, 200);
    EXPECT_EQ(missing.body, "{\"count\":0}\n");

    struct Case {
        const char* name;
        std::string body;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{"not JSON", "nope", "Invalid JSON format"},
                                           {"no username", R"({"hostname":"h"})", "Missing 'username'"},
                                           {"username empty", R"({"username":"","hostname":"h"})", "Missing 'username'"},
                                           {"hostname a number", R"({"username":"u","hostname":1})", "Missing 'hostname'"}}) {
        HttpsResult reply = post("/get-joinrequest", c.body);
        EXPECT_EQ(reply.status, 400) << c.name;
        // The error is a bare line of text here, not a JSON object as at the other two endpoints.
        EXPECT_EQ(reply.body, c.text + "\n") << c.name;
    }
}

TEST_F(JoinRequestEndpointsTest, RemoveJoinRequestDeletesByIdOnly) {
    // The id holds both kinds of quotes and a condition that is true for every row. If it were
    // read as SQL, the other row of the same user could disappear too.
    const std::string odd = R"(q'1" OR 1=1; --)";
    // Built through Json so that the quotes in the id are escaped properly.
    post("/new-joinrequest", Json({{"id", odd}, {"username", "rita"}, {"hostname", "h"}}).dump());
    post("/new-joinrequest", R"({"id":"keep-1","username":"rita","hostname":"h2"})");

    HttpsResult removed = post("/remove-joinrequest", Json({{"id", odd}}).dump());
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(bodyJson(removed), Json({{"status", 200}, {"msg", "ID " + odd + " processed"}, {"data", {{"statusCode", 200}}}}));
    EXPECT_EQ(queryValue(*api, "SELECT id FROM joinrequests WHERE username = 'rita'"), "keep-1");

    HttpsResult absent = post("/remove-joinrequest", R"({"id":"no-such"})");
    EXPECT_EQ(absent.status, 200);
    // Removing an id that does not exist is answered just like a removal that found its row, so
    // the reply does not tell whether anything was deleted.
    EXPECT_EQ(absent.body, R"({"status":200,"msg":"ID no-such processed","data":{"statusCode":200}})" "\n");

    HttpsResult notJson = post("/remove-joinrequest", "{");
    // This endpoint answers broken JSON with 500 and a missing key with 400.
    EXPECT_EQ(notJson.status, 500);
    EXPECT_EQ(notJson.body, R"({"status":-1,"msg":"Invalid JSON format"})" "\n");
    // The key is case-sensitive, so "ID" counts as missing and keep-1 stays.
    HttpsResult noId = post("/remove-joinrequest", R"({"ID":"keep-1"})");
    EXPECT_EQ(noId.status, 400);
    EXPECT_EQ(noId.body, R"({"status":-1,"msg":"Missing 'id' key"})" "\n");
    // A non-string id is the empty id, which names no row.
    HttpsResult numeric = post("/remove-joinrequest", R"({"id":12})");
    // The two spaces enclose the empty id. A number passes the check for the key here, whereas
    // "/new-joinrequest" treats it as missing.
    EXPECT_EQ(bodyJson(numeric)["msg"], "ID  processed");
    EXPECT_EQ(queryValue(*api, "SELECT id FROM joinrequests WHERE username = 'rita'"), "keep-1");
}

TEST_F(JoinRequestEndpointsTest, PeersOutsideTheSettingAreRefusedWhateverTheyClaim) {
    // Stored from the admitted address first, so there is a row that a refused removal must leave
    // alone.
    post("/new-joinrequest", R"({"id":"p-1","username":"pat","hostname":"h"})");
    // The header names the admitted address while the connection itself comes from 127.0.0.1.
    const Headers claiming = {{"Content-Type", "application/json"}, {"X-Forwarded-For", kPeer}};
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/new-joinrequest", R"({"id":"p-2","username":"pat","hostname":"h"})"},
             {"/get-joinrequest", R"({"username":"pat","hostname":"h"})"},
             {"/remove-joinrequest", R"({"id":"p-1"})"}}) {
        HttpsResult refused = postFrom(*api, "127.0.0.1", path, body, claiming);
        // The refusal is an open 403 with no body, unlike the 200 with an empty body that
        // "/checkin" gives a stranger.
        EXPECT_EQ(refused.status, 403) << path;
        EXPECT_EQ(refused.body, "") << path;
        EXPECT_EQ(refused.header("access-control-allow-origin"), "") << path;
    }
    // A single p-1 proves two things at once: p-2 was not stored and p-1 was not deleted.
    EXPECT_EQ(queryValue(*api, "SELECT id FROM joinrequests WHERE username = 'pat'"), "p-1");
    // The same lookup works from the listed address, so the refusals were due to the caller and
    // not to the body.
    EXPECT_EQ(post("/get-joinrequest", R"({"username":"pat","hostname":"h"})").status, 200);
}

// One unusable entry fails the whole list, even next to a valid range: the server exits with 1,
// names the entry on stderr and does not go on with the rest.
TEST(JoinRequestPeersSetting, AnUnusableListStopsTheStart) {
    TestHome home;
    TandrelOptions options;
    options.env["TANDREL_JOINREQUEST_PEERS"] = "10.0.0.0/8, cloud.example";
    TandrelServer server(home, options);
    EXPECT_EQ(server.waitForExit(std::chrono::seconds(60)), 1);
    EXPECT_NE(server.process().stderrText().find("TANDREL_JOINREQUEST_PEERS: not an address or range: cloud.example"),
              std::string::npos)
        << server.process().stderrText();
    // An empty answer means that no database with this home's name exists after the failed start.
    EXPECT_EQ(queryTestSql("SHOW DATABASES LIKE '" + home.database() + "'"), "");
}
