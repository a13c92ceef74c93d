// The administrator gate, login and logout, and /reload, against the real binary.
#include "tests/console/console_fixture.h"
#include "tests/support/cloudsim.h"
#include "tests/support/https_client.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers formHeaders = {{"Content-Type", "application/x-www-form-urlencoded"}};

std::string sessionCookie(const HttpsResult& reply) {
    auto [begin, end] = reply.headers.equal_range("set-cookie");
    for (auto it = begin; it != end; ++it) {
        if (it->second.starts_with("admin_auth=")) {
            std::string value = it->second.substr(0, it->second.find(';'));
            return value;
        }
    }
    return {};
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.writeUsableConfig(R"(,"admin_username":"boss","admin_password":"pw-123")");
        TandrelOptions options;
        options.cloudUrl = cloud.baseUrl();
        server = std::make_unique<TandrelServer>(home, options);
        ASSERT_TRUE(server->waitUntilServing()) << server->process().stderrText();
    }
    HttpsResult request(const std::string& method, const std::string& target, Headers headers = {},
                        const std::string& body = {}) {
        return httpsRequest("localhost", server->port(), method, target, headers, body);
    }

    CloudSim cloud;
    TestHome home;
    std::unique_ptr<TandrelServer> server;
};

}  // namespace

TEST_F(SessionTest, LoginPostedToAProtectedPathRedirectsThereWithASession) {
    // A guess through the local proxy slows down the guesser's address, not the proxy's
    // own or anyone else's.
    Headers guesser = formHeaders;
    guesser.emplace_back("X-Forwarded-For", "198.51.100.9");
    auto refused = request("POST", "/reload", guesser, "username=boss&password=wrong");
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find("Invalid username or password"), std::string::npos);
    EXPECT_EQ(sessionCookie(refused), "");
    auto throttled = request("POST", "/reload", guesser, "username=boss&password=pw-123");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.header("retry-after"), "1");
    EXPECT_EQ(sessionCookie(throttled), "");

    auto accepted = request("POST", "/users", formHeaders, "username=boss&password=pw-123");
    EXPECT_EQ(accepted.status, 303);
    EXPECT_EQ(accepted.header("location"), "/users");
    std::string cookie = sessionCookie(accepted);
    ASSERT_NE(cookie, "");
    EXPECT_NE(accepted.header("set-cookie").find("HttpOnly"), std::string::npos);
    // A route that only acts sends the browser to the dashboard instead.
    auto atAction = request("POST", "/reload", formHeaders, "username=boss&password=pw-123");
    EXPECT_EQ(atAction.status, 303);
    EXPECT_EQ(atAction.header("location"), "/");
    const std::string token = console_test::formTokenOf(request("GET", "/", {{"Cookie", cookie}}).body);
    ASSERT_NE(token, "");

    // The session's own sync at start, then the one /reload runs before it answers.
    auto syncs = [&] { return server->pbx()->actionsNamed("GetConfigJSON").size(); };
    for (int i = 0; i < 200 && syncs() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(syncs(), 2u);  // one sync asks for both endpoint files
    auto reload = request("POST", "/reload", {{"Cookie", cookie}, formHeaders.front()}, "form_token=" + token);
    EXPECT_EQ(reload.status, 303);
    EXPECT_EQ(reload.header("location"), "/extensions");
    EXPECT_EQ(syncs(), 4u);

    // The clear-text password of the file was replaced by its hash at start-up.
    EXPECT_EQ(home.readConfig().find("pw-123"), std::string::npos);
}

TEST_F(SessionTest, ForeignTokensAndLoggedOutTokensOpenNothing) {
    auto forged = request("GET", "/users", {{"Cookie", "admin_auth=0123456789abcdef"}});
    EXPECT_EQ(forged.status, 200);  // the login page
    EXPECT_NE(forged.body.find("password"), std::string::npos);

    auto login = request("POST", "/login", formHeaders, "username=boss&password=pw-123");
    EXPECT_EQ(login.status, 303);
    EXPECT_EQ(login.header("location"), "/");
    std::string cookie = sessionCookie(login);
    ASSERT_NE(cookie, "");
    auto opened = request("GET", "/users", {{"Cookie", cookie}});
    EXPECT_EQ(opened.status, 200);
    EXPECT_NE(opened.body.find("<h1>Users</h1>"), std::string::npos);
    const std::string token = console_test::formTokenOf(opened.body);

    auto logout = request("POST", "/logout", {{"Cookie", cookie}, formHeaders.front()}, "form_token=" + token);
    EXPECT_EQ(logout.status, 303);
    EXPECT_NE(logout.header("set-cookie").find("Max-Age=0"), std::string::npos);
    auto after = request("GET", "/users", {{"Cookie", cookie}});
    EXPECT_EQ(after.status, 200);  // the login page
    EXPECT_EQ(after.body.find("<h1>Users</h1>"), std::string::npos);
    EXPECT_NE(after.body.find("name=\"password\""), std::string::npos);

    auto put = request("PUT", "/login");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.body, "Method not allowed\n");
}

// Every unrouted path shows the login page: one whose path names another host
// ("//evil.example/x") must still post the password to this server, and the redirect
// after a login must not lead off it.
TEST_F(SessionTest, TheLoginFormAndItsRedirectStayOnThisServer) {
    struct Case {
        std::string target;
        std::string action;  // where the form posts, and where a login posted there lands
    };
    const std::vector<Case> cases = {
        {"//evil.example/x", "/"},
        {"///evil.example/x", "/"},
        {"/\\evil.example/x", "/"},
        {"/\\/evil.example", "/"},
        {"/users", "/users"},
        {"/users?page=2", "/users"},
        {"/%2F%2Fevil.example", "/%2F%2Fevil.example"},  // a path of this server
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto page = request("GET", c.target);
        ASSERT_EQ(page.status, 200);
        std::smatch action;
        ASSERT_TRUE(std::regex_search(page.body, action, std::regex(R"re(<form[^>]* action="([^"]*)")re")));
        EXPECT_EQ(action[1].str(), c.action);
        EXPECT_NE(page.header("content-security-policy").find("form-action 'self'"), std::string::npos);

        auto login = request("POST", c.target, formHeaders, "username=boss&password=pw-123");
        EXPECT_EQ(login.status, 303);
        EXPECT_EQ(login.header("location"), c.action);
        EXPECT_NE(sessionCookie(login), "");
    }
}
