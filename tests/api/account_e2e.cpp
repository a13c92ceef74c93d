// The caller's own account through "/api": profile with counter resets, the API token
// reply, the home page address with its one-time token and the token's redemption.
#include "tests/api/api_fixture.h"

#include <regex>

namespace {

// The server takes the caller's address from this header, so two different values let one test
// client pose as two callers. The token test needs the two to differ, because a token is tied to
// the address it was issued to.
const ApiHeaders fromPhone = {{"X-Forwarded-For", "203.0.113.9"}};
const ApiHeaders fromElsewhere = {{"X-Forwarded-For", "198.51.100.77"}};

// One server and one database serve all tests of the suite, so changes persist between them.
// Counters are cleared only on bob, while alice's row must stay as seeded for the full-record
// comparison.
class AccountTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        // The four counters are distinct and non-zero (3 and 4, 5 and 6), so a swapped column or a
        // wrong reset shows up. The angle brackets in alice's name are there for the escaping
        // check.
        options.seedSql =
            "INSERT INTO users (username, email, name, firstname, roleid, status, sessionid, missed, misseduniqueid, "
            "unreadmessages, homepageurl, ver) VALUES "
            "('alice@x.test', 'alice@mail.test', 'Alice <A>', 'Alice', 'admin', 1, 's1', 3, 'u-9', 4, 'https://a.test', "
            "'v1'), ('bob@x.test', 'bob@mail.test', 'Bob', 'Bob', 'guest', 1, '', 5, '', 6, '', 'v2')";
        // The leading comma lets the text follow members already in the configuration object.
        // $token appears twice so that the test can check that both places get the same token.
        options.configMembers = R"(,"aia_url":"https://home.example/app","aia_use_token":"?t=$token&again=$token")";
        api.start(options);
    }
    static void TearDownTestSuite() { api.stop(); }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test uses a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(api.ready()) << api.failure; }

    static inline SuiteServer api;
};

TEST_F(AccountTest, GetMyUserClearsTheChosenCountersAndChecksItsMembers) {
    struct Case {
        const char* name;
        Json request;
        int status;
        // The row as query() prints it: missed, a tab, unreadmessages and a newline.
        std::string countersAfter;  // of bob
    };
    const Json bob = "bob@x.test";
    // The order matters, since each case starts from the counters the one before left. Refused
    // requests and the one with both flags false keep 5 and 6, then "missed only" leaves 0 and 6,
    // and "both" leaves 0 and 0. Running "both" earlier would break the expectations after it.
    const std::vector<Case> cases = {
        {"flags missing", {{"username", bob}}, 501, "5\t6\n"},
        {"reset_missed a number", {{"username", bob}, {"reset_missed", 1}, {"reset_unreadmessages", false}}, 501, "5\t6\n"},
        {"reset_unreadmessages a text",
         {{"username", bob}, {"reset_missed", true}, {"reset_unreadmessages", "true"}}, 502, "5\t6\n"},
        {"username a number", {{"username", 5}, {"reset_missed", true}, {"reset_unreadmessages", true}}, 500, "5\t6\n"},
        {"neither", {{"username", bob}, {"reset_missed", false}, {"reset_unreadmessages", false}}, 200, "5\t6\n"},
        {"missed only", {{"username", bob}, {"reset_missed", true}, {"reset_unreadmessages", false}}, 200, "0\t6\n"},
        {"both", {{"username", bob}, {"reset_missed", true}, {"reset_unreadmessages", true}}, 200, "0\t0\n"},
        {"no such user", {{"username", "nobody@x.test"}, {"reset_missed", true}, {"reset_unreadmessages", true}}, 404,
         "0\t0\n"},
    };
    for (const Case& c : cases) {
        Json request = c.request;
        request["type"] = "GET_MYUSER";
        Json reply = api->call(request);
        EXPECT_EQ(reply["statusCode"], c.status) << c.name;
        EXPECT_EQ(api->query("SELECT missed, unreadmessages FROM users WHERE username = 'bob@x.test'"), c.countersAfter)
            << c.name;
        if (c.status == 200) {
            // std::stoi stops at the tab, so "5\t6\n" yields 5, the missed count. The reply must
            // carry the value after the reset: "missed only" expects 0, not the earlier 5.
            EXPECT_EQ(reply["data"]["missed"], std::stoi(c.countersAfter)) << c.name;
        }
    }

    // The whole record in field order, the columns this request does not read empty.
    HttpsResult alice = postApi(api->port(), R"({"type":"GET_MYUSER","username":"alice@x.test",)"
                                             R"("reset_missed":false,"reset_unreadmessages":false})");
    EXPECT_EQ(alice.body,
              "{\"data\":{\"username\":\"alice@x.test\",\"email\":\"alice@mail.test\",\"apitoken\":\"\","
              "\"apitokencreated\":\"\",\"name\":\"Alice \\u003cA\\u003e\",\"firstname\":\"\",\"lastname\":\"\","
              "\"phonenumber\":\"\",\"photo\":\"\",\"status\":1,\"sessionid\":\"s1\",\"roleid\":\"admin\","
              "\"missed\":3,\"misseduniqueid\":\"u-9\",\"unreadmessages\":4,\"homepageurl\":\"https://a.test\","
              "\"ver\":\"v1\"},\"statusCode\":200}\n");
}

TEST_F(AccountTest, GetMyApiTokenKeepsItsReplyShape) {
    // The users table has no token columns: the read fails for every user.
    EXPECT_EQ(api->call({{"type", "GET_MY_API_TOKEN"}, {"username", "alice@x.test"}}),
              Json({{"statusCode", 500}, {"error", "query scan error"}}));
    // A username that is not text gets its own error instead of the scan error, so its type is
    // tested before the read.
    EXPECT_EQ(api->call({{"type", "GET_MY_API_TOKEN"}, {"username", 1}}),
              Json({{"statusCode", 500}, {"error", "username missing or invalid"}}));
}

TEST_F(AccountTest, HomePageTokensAreRedeemedOnceAndOnlyFromTheirAddress) {
    auto homePage = [](const ApiHeaders& from) {
        return api->call({{"type", "GET_MYHOMEPAGEURL"}, {"username", "alice@x.test"}}, from);
    };
    // The token travels in the "username" member; the user's name comes back in "data".
    auto redeem = [](const std::string& token, const ApiHeaders& from) {
        return api->call({{"type", "AUTHENTICATE_MYAIATOKEN"}, {"username", token}}, from);
    };
    // The two groups capture what replaced each placeholder. regex_match needs the entire address
    // to fit, so a leftover $token or any extra text fails.
    const std::regex shape(R"(https://home\.example/app\?t=([0-9a-f-]{36})&again=([0-9a-f-]{36}))");

    Json first = homePage(fromPhone);
    ASSERT_EQ(first["statusCode"], 200);
    std::smatch firstMatch;
    // The match results hold iterators into this string, so it must be a named variable that
    // outlives them.
    std::string firstUrl = first["data"];
    ASSERT_TRUE(std::regex_match(firstUrl, firstMatch, shape)) << firstUrl;
    EXPECT_EQ(firstMatch[1], firstMatch[2]);  // one token for every placeholder
    const std::string firstToken = firstMatch[1];

    Json second = homePage(fromPhone);
    std::smatch secondMatch;
    std::string secondUrl = second["data"];
    ASSERT_TRUE(std::regex_match(secondUrl, secondMatch, shape)) << secondUrl;
    const std::string secondToken = secondMatch[1];
    EXPECT_NE(firstToken, secondToken);
    Json otherAddress = homePage(fromElsewhere);  // a token of its own, the phone's stays
    ASSERT_EQ(otherAddress["statusCode"], 200);
    // Three requests leave two rows, one per address: the phone's second token took the place of
    // its first, and the other address added its own.
    EXPECT_EQ(api->query("SELECT COUNT(*) FROM aiatokens WHERE username = 'alice@x.test'"), "2\n");

    EXPECT_EQ(redeem(firstToken, fromPhone), Json({{"statusCode", 404}}));  // replaced
    // The attempt from the wrong address comes before the good one, which shows that a failed
    // redemption does not use the token up. The successful one does, so its repeat gets 404.
    EXPECT_EQ(redeem(secondToken, fromElsewhere), Json({{"statusCode", 404}}));
    EXPECT_EQ(redeem(secondToken, fromPhone), Json({{"statusCode", 200}, {"data", "alice@x.test"}}));
    EXPECT_EQ(redeem(secondToken, fromPhone), Json({{"statusCode", 404}}));
    // The quotes must be matched as plain text. The other address's token is still stored, so a
    // condition that became true for all rows would find a user here.
    EXPECT_EQ(redeem("x' OR '1'='1", fromPhone), Json({{"statusCode", 404}}));

    // Only the status is compared, since the address contains a fresh token; the fallback 0 turns
    // a missing status into a plain mismatch.
    EXPECT_EQ(homePage({}).value("statusCode", 0), 200);  // the test client's own 127.0.0.1
    EXPECT_EQ(api->call({{"type", "GET_MYHOMEPAGEURL"}, {"username", "nobody@x.test"}}), Json({{"statusCode", 500}}));
    // An IPv6 caller's address text does not fit the 16-character column.
    EXPECT_EQ(homePage({{"X-Forwarded-For", "2001:db8:1234:5678::99"}}), Json({{"statusCode", 503}}));

    // No token ever reaches the trace.
    std::string output = api->server().process().stdoutText();
    EXPECT_EQ(output.find(firstToken), std::string::npos);
    EXPECT_EQ(output.find(secondToken), std::string::npos);
}

TEST(AccountDefaultsTest, WithoutTokenSettingsTheHomePageIsTheBaseAddressAlone) {
    ApiServerOptions options;
    options.seedSql = "INSERT INTO users (username, name) VALUES ('carol@x.test', 'Carol')";
    // With no aia_url in the configuration, the address comes from this environment variable. It
    // has no placeholder to fill, so no token row is stored either.
    options.env["TANDREL_AIA_DEFAULT_URL"] = "https://default.example/home";
    ApiServer api(options);
    EXPECT_EQ(api.call({{"type", "GET_MYHOMEPAGEURL"}, {"username", "carol@x.test"}}),
              Json({{"statusCode", 200}, {"data", "https://default.example/home"}}));
    EXPECT_EQ(api.query("SELECT COUNT(*) FROM aiatokens"), "0\n");

    // DISJOIN removes the user whatever happens and says 200.
    EXPECT_EQ(api.call({{"type", "DISJOIN"}, {"username", "carol@x.test"}}), Json({{"statusCode", 200}}));
    // carol is the only seeded user, so the table must now be empty. The repeat below finds nobody
    // to remove and still gets 200.
    EXPECT_EQ(api.query("SELECT COUNT(*) FROM users"), "0\n");
    EXPECT_EQ(api.call({{"type", "DISJOIN"}, {"username", "carol@x.test"}}), Json({{"statusCode", 200}}));
}

}  // namespace
