// The dashboard, the status figures and the about page against the real binary, and
// the session cookie the console's login sets.
#include "tests/console/console_fixture.h"
#include "tests/support/ws_client.h"

#include <nlohmann/json.hpp>

#include <ctime>

using namespace console_test;

namespace {

// One server runs for the whole suite, so its tables are shared by the tests. The first test
// expects zero network figures from a fresh server, so no other test may ask for /dashboardstatus
// ahead of it.
class DashboardPagesTest : public ConsoleTest {
protected:
    static void SetUpTestSuite() {
        // The markup in the documentation address is there for the escaping check on the about
        // page. The summary test expects two of the four join requests to count as waiting, and
        // registers its clients for the two endpoints.
        startServer(suite, {.seedSql = "INSERT INTO joinrequests (id, username, status) VALUES ('j1', 'ann', 0), "
                                       "('j2', 'ben', 1), ('j3', 'cy', 2), ('j4', 'di', -1)",
                            .env = {{"TANDREL_DOCS_URL", "https://docs.example.test/<b>"}},
                            .endpoints = {{"1001", "Alice <1001>"}, {"1002", "Bob <1002>"}}});
    }
    static void TearDownTestSuite() { suite.stop(); }
    // Checked here because a failed assertion in SetUp keeps the test body from running and prints
    // the reason with the test.
    void SetUp() override { ASSERT_TRUE(suite.ready()) << suite.failure; }
    SuiteServer& server() override { return suite; }

    static inline SuiteServer suite;
};

}  // namespace

TEST_F(DashboardPagesTest, StatusFiguresStartAtZeroThenMeasureTheTraffic) {
    const auto before = std::time(nullptr);
    // Without a session, and with any method.
    auto first = httpsRequest("localhost", suite->port(), "POST", "/dashboardstatus");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("content-type"), "application/json");
    // ordered_json keeps the members in the order of the reply. Plain json sorts them by name, and
    // the comparison of keys would then say nothing about the order sent.
    auto figures = nlohmann::ordered_json::parse(first.body);
    std::vector<std::string> keys;
    for (auto it = figures.begin(); it != figures.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "mem", "net_in", "net_out", "disk_used", "disk_total",
                                               "disk_usage", "time"}));  // no "error" when the figures are there
    EXPECT_EQ(figures["net_in"], 0);
    EXPECT_EQ(figures["net_out"], 0);
    EXPECT_GT(figures["mem"].get<double>(), 1);
    EXPECT_GE(figures["cpu"].get<double>(), 0);
    EXPECT_GT(figures["disk_total"].get<double>(), 0);
    EXPECT_GT(figures["disk_usage"].get<double>(), 0);
    EXPECT_GE(figures["time"].get<long long>(), before);

    // A megabyte through the loopback interface is counted on the way in and out.
    const std::string bulk(1 << 20, 'x');
    // The reply is ignored, as only the traffic matters: 1 << 20 is 1,048,576 bytes, and over
    // loopback the same host both sends and receives them.
    httpsRequest("localhost", suite->port(), "POST", "/about", {{"Content-Type", "text/plain"}}, bulk);
    auto second = nlohmann::json::parse(httpsRequest("localhost", suite->port(), "GET", "/dashboardstatus").body);
    EXPECT_GT(second["net_in"].get<double>(), 0);
    EXPECT_GT(second["net_out"].get<double>(), 0);
    EXPECT_FALSE(second.contains("error"));
}

TEST_F(DashboardPagesTest, DashboardNeedsTheAdministratorAndAboutDoesNot) {
    auto about = httpsRequest("localhost", suite->port(), "GET", "/about");
    EXPECT_EQ(about.status, 200);
    EXPECT_TRUE(contains(about.body, "Tandrel"));
    EXPECT_TRUE(contains(about.body, "2025.10.1"));
    EXPECT_TRUE(contains(about.body, "linux/"));
    // The configured address ends in a tag, which has to reach the page as text.
    EXPECT_TRUE(contains(about.body, "https://docs.example.test/&lt;b&gt;"));

    // The second path has no route, yet both behave alike. Without a session the login form comes
    // with status 200, so only the body tells it from the dashboard. httpsRequest sends no cookie
    // here, while get() carries the session.
    for (const char* target : {"/", "/no-route-of-its-own?x=1"}) {
        auto anonymous = httpsRequest("localhost", suite->port(), "GET", target);
        EXPECT_EQ(anonymous.status, 200) << target;
        EXPECT_TRUE(contains(anonymous.body, "name=\"password\"")) << target;
        auto dashboard = get(target);
        EXPECT_EQ(dashboard.status, 200) << target;
        EXPECT_TRUE(contains(dashboard.body, "2025.10.1")) << target;
        EXPECT_TRUE(contains(dashboard.body, "/static/dashboard.js")) << target;
    }
}

TEST_F(DashboardPagesTest, SessionCookieIsSecureHttpOnlyAndSameSiteLax) {
    auto login = httpsRequest("localhost", suite->port(), "POST", "/login",
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, "username=boss&password=pw-123");
    ASSERT_EQ(login.status, 303);
    const std::string cookie = login.header("set-cookie");
    // This prefix is 11 characters long, which is where the token is cut out below. In
    // "admin_auth=ab12; Path=/" the semicolon is at 15, so 15 - 11 = 4 characters are taken.
    ASSERT_TRUE(cookie.starts_with("admin_auth=")) << cookie;
    // 128 bits or more, in hex.
    const std::string token = cookie.substr(11, cookie.find(';') - 11);
    // A hex digit holds 4 bits, so 32 digits make the 128.
    EXPECT_GE(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (const char* attribute : {"; Path=/", "; HttpOnly", "; Secure", "; SameSite=Lax"})
        EXPECT_TRUE(contains(cookie, attribute)) << attribute << " in " << cookie;
    EXPECT_FALSE(contains(cookie, "Max-Age")) << "lasts for the browser session";
}

// The operator's figures: only for the administrator, counted from the live tables.
TEST_F(DashboardPagesTest, SummaryAnswersTheOperatorsFirstQuestions) {
    auto anonymous = httpsRequest("localhost", suite->port(), "GET", "/dashboardsummary");
    EXPECT_TRUE(contains(anonymous.body, "name=\"password\""));
    EXPECT_FALSE(contains(anonymous.body, "\"apps\""));

    WsTestClient awake, asleep;
    ASSERT_TRUE(awake.connect(suite->port()) && asleep.connect(suite->port()));
    const std::string token(40, 't'), otherToken(40, 'u');
    // The first tuple fixes the element type and the second is converted to it. Both clients
    // register, but only 1001 reports itself awake, which gives 2 devices and 1 awake below.
    for (auto [client, exten, deviceToken, mark] :
         {std::tuple{&awake, "1001", token, "1"}, {&asleep, "1002", otherToken, "0"}}) {
        // Has to be read first, or the check for REGISTER 200 would get the PING instead.
        client->nextText();  // the server's first PING
        client->send(R"({"type":"REGISTER","exten":")" + std::string(exten) + R"(","device_token":")" + deviceToken +
                     R"(","device_type":"android","username":"ann","awake_status":")" + mark + "\"}");
        ASSERT_EQ(client->nextText(), R"({"type":"REGISTER 200"})");
    }
    auto reply = get("/dashboardsummary");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto summary = nlohmann::json::parse(reply.body);
    EXPECT_EQ(summary["apps"], 2);
    EXPECT_EQ(summary["devices"], 2);
    EXPECT_EQ(summary["awake"], 1);
    EXPECT_EQ(summary["pbx_up"], true);
    // Seconds since the epoch: the link must have come up within the last ten minutes, that is,
    // during this run.
    EXPECT_GT(summary["pbx_since"].get<long long>(), std::time(nullptr) - 600);
    EXPECT_EQ(summary["cloud_registered"], true);
    EXPECT_EQ(summary["reachable"].get<int>() + summary["unreachable"].get<int>(), 2);
    EXPECT_EQ(summary["join_waiting"], 2);
    // A missing member gives -1, so it fails here and is not mistaken for no calls.
    EXPECT_EQ(summary.value("calls", -1), 0) << "the call-wake service reports the calls in progress";

    // 1001 was the only device awake, so taking it out lowers both counts by one: devices from 2
    // to 1 and awake from 1 to 0.
    awake.send(R"({"type":"UNREGISTER","exten":"1001","device_token":")" + token + "\"}");
    EXPECT_EQ(awake.nextText(), R"({"type":"UNREGISTER 200"})");
    summary = nlohmann::json::parse(get("/dashboardsummary").body);
    EXPECT_EQ(summary["devices"], 1);
    EXPECT_EQ(summary["awake"], 0);

    auto page = get("/");
    for (const char* shown : {"Apps connected", "Devices registered", "PBX link", "Cloud service", "Join requests",
                              "Network (whole host)", "data-summary-url=\"/dashboardsummary\""})
        EXPECT_TRUE(contains(page.body, shown)) << shown;
}
