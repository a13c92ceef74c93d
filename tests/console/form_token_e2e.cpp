// Cross-site requests against the console in the real binary. The session cookie goes
// along with a link another site shows (SameSite=Lax), so nothing may change state on
// GET; and every change must carry the form token of the session that sends it.
#include "tests/console/console_fixture.h"

#include <regex>
#include <thread>

using namespace console_test;

namespace {

// One server serves the suite. The first two tests compare the state before and after and must
// find it unchanged. The last one uses up carol's extension and both join requests, so a test that
// needs them has to run before it or seed its own.
class FormTokenTest : public ConsoleTest {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        options.seedSql =
            "INSERT INTO users (username, email) VALUES ('bob', 'bob@x.test'), ('carol', 'carol@x.test');"
            "INSERT INTO userextensions (username, extension, groupid) VALUES ('bob', '200', ''), ('carol', '300', '');"
            "INSERT INTO joinrequests (id, username, email, status) VALUES ('j-1', 'jo', 'jo@x.test', 1),"
            " ('j-2', 'jay', 'jay@x.test', 1);";
        options.endpoints = {{"1001", "Alice"}};
        startServer(suite, options);
    }
    static void TearDownTestSuite() { suite.stop(); }
    void SetUp() override {
        ASSERT_TRUE(suite.ready()) << suite.failure;
    }
    SuiteServer& server() override { return suite; }

    size_t syncs() { return suite->server().pbx()->actionsNamed("GetConfigJSON").size(); }
    // Everything the console's actions could change.
    std::string state() {
        // The queries are sorted, so equal tables give equal text. The settings file and the
        // number of syncs are part of it, so a changed setting or a reload shows as well.
        return suite->query("SELECT username, email FROM users ORDER BY username") + "|" +
               suite->query("SELECT username, extension FROM userextensions ORDER BY username, extension") + "|" +
               suite->query("SELECT id, status FROM joinrequests ORDER BY id") + "|" +
               suite->query("SELECT number, displayname FROM extensions ORDER BY number") + "|" +
               suite->home().readConfig() + "|" + std::to_string(syncs());
    }
    bool signedIn(const std::string& cookie) {
        auto page = httpsRequest("localhost", suite->port(), "GET", "/users", {{"Cookie", cookie}});
        // The heading is checked because a request without a valid session also gets 200, with the
        // login form.
        return page.status == 200 && contains(page.body, "<h1>Users</h1>");
    }

    static inline SuiteServer suite;
};

}  // namespace

// What a link or an image on another site makes the browser send, the cookie included.
TEST_F(FormTokenTest, LinksThatUsedToActAnswer405AndChangeNothing) {
    // The server syncs with the PBX on its own after the start, in two requests. The test waits up
    // to 5 seconds (100 times 50 ms) for both, as one arriving later would change state() by
    // itself.
    for (int i = 0; i < 100 && syncs() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string before = state();
    for (const char* target : {"/deleteextension?number=1001", "/deleteuserextension?username=bob&extension=200",
                               "/deletejoin?id=j-1", "/reload", "/settings/test-email", "/logout",
                               "/deleteuser?username=bob"}) {
        SCOPED_TRACE(target);
        // get() sends the session's cookie, so the 405 is about the method and not about a missing
        // login.
        auto reply = get(target);
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.header("allow"), "POST");
    }
    // The edit form of a number without a row shows it without creating the row.
    auto form = get("/editextension?number=4242");
    EXPECT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.body, "Extension 4242"));
    EXPECT_EQ(state(), before);
    // /logout was among the links, so the session has to be shown still alive.
    EXPECT_TRUE(signedIn(cookie()));
}

// A form posted from elsewhere, with the administrator's cookie, has no token, a
// guessed one, or another session's; or the browser says it came from another site.
TEST_F(FormTokenTest, PostsWithoutThisSessionsTokenChangeNothing) {
    ASSERT_NE(session().formToken, "") << "no form token on the dashboard";
    const ConsoleSession other = consoleLogin(suite->port());
    ASSERT_NE(other.formToken, "");
    // With an empty or equal token, the case of another session's token would turn into one of the
    // other cases.
    ASSERT_NE(other.formToken, session().formToken);
    for (int i = 0; i < 100 && syncs() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string before = state();

    struct Action {
        std::string target, body;
        bool json = false;
    };
    // The bodies name what exists, such as bob with 200, j-1 and 1001, so that a request let
    // through would find something to change and show in state(). The token is added further down.
    const std::vector<Action> actions = {
        {"/deleteuserextension", "username=bob&extension=200"},
        {"/deletejoin", "id=j-1"},
        {"/deleteuser", "username=bob"},
        {"/adduser", "username=mallory&email=m%40x.test"},
        {"/edituser", "username=bob&email=evil%40x.test"},
        {"/adduserextension", "username=mallory&extension=999"},
        {"/edituserextension", "original_username=bob&original_extension=200&username=mallory&extension=200"},
        {"/editextension?number=1001", "displayname=evil"},
        {"/addextension", "extstart=5000"},
        {"/deleteextension", "number=1001"},
        {"/reload", ""},
        {"/settings", "admin_username=mallory&admin_password=x"},
        {"/settings/test-email", ""},
        {"/join/action", "id=j-1&action=JOIN_DENIED"},
        {"/join-approve", R"({"id":"j-1"})", true},
        {"/join-deny", R"({"id":"j-1"})", true},
        {"/logout", ""},
    };
    struct Sender {
        const char* what;
        std::string token;
        bool crossSite = false;
    };
    // The last sender has the right token, and only the Sec-Fetch-Site header speaks against it:
    // the token alone must not be enough.
    const std::vector<Sender> senders = {
        {"no token", ""},
        {"a guessed token", std::string(64, '0')},
        {"another session's token", other.formToken},
        {"this session's token from another site", session().formToken, true},
    };
    for (const Action& action : actions) {
        for (const Sender& sender : senders) {
            SCOPED_TRACE(action.target + " with " + sender.what);
            Headers headers = {{"Content-Type", action.json ? "application/json" : "application/x-www-form-urlencoded"}};
            std::string body = action.body;
            // No token means no field at all, not an empty one. A JSON body has no form fields, so
            // there the token travels in a header. An empty body, such as that of /reload, gets no
            // leading &.
            if (!sender.token.empty()) {
                if (action.json) headers.emplace_back("X-Form-Token", sender.token);
                else body += (body.empty() ? "" : "&") + std::string("form_token=") + sender.token;
            }
            if (sender.crossSite) headers.emplace_back("Sec-Fetch-Site", "cross-site");
            auto reply = request("POST", action.target, headers, body);
            // The four senders get the same answer, which doesn't tell them what was wrong.
            EXPECT_EQ(reply.status, 403);
            EXPECT_EQ(reply.body, "Forbidden: this form is out of date or came from another site; reload the page\n");
        }
    }
    EXPECT_EQ(state(), before);
    // The /logout attempts came with this session's cookie, and one of them with the other
    // session's token. Neither session may have ended.
    EXPECT_TRUE(signedIn(cookie()));
    EXPECT_TRUE(signedIn(other.cookie));
}

TEST_F(FormTokenTest, TheConsolesOwnFormsCarryTheTokenAndAct) {
    // Every form of the console that posts carries its session's token.
    for (const char* page : {"/", "/users", "/adduser", "/edituser?username=bob", "/extensions",
                             "/editextension?number=1001", "/addextension", "/userextensions", "/adduserextension",
                             "/edituserextension?username=bob&extension=200", "/joinrequests", "/settings", "/about"}) {
        SCOPED_TRACE(page);
        auto reply = get(page);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(formTokenOf(reply.body), session().formToken);
        size_t forms = 0;
        // [\s\S] also matches line breaks, which a dot would not, and the lazy *? stops at the
        // first closing tag. A greedy match would join several forms into one, and a single token
        // would then cover them all.
        static const std::regex postForm(R"(<form[^>]*method="post"[^>]*>([\s\S]*?)</form>)");
        for (auto it = std::sregex_iterator(reply.body.begin(), reply.body.end(), postForm); it != std::sregex_iterator();
             ++it, ++forms)
            EXPECT_TRUE(contains((*it)[1].str(), R"(name="form_token" value=")" + session().formToken + "\""))
                << (*it)[0].str();
        // Without this, a page on which the pattern finds nothing would pass unchecked.
        EXPECT_GE(forms, 1u);  // the logout form at least
    }

    const size_t syncsBefore = syncs();
    EXPECT_EQ(post("/reload", {}).status, 303);
    // Read right after the reply and without waiting, so both requests must have been made by the
    // time /reload answers.
    EXPECT_EQ(syncs(), syncsBefore + 2);  // one sync asks for both endpoint files
    auto removed = post("/deleteuserextension", {{"username", "carol"}, {"extension", "300"}});
    EXPECT_EQ(removed.status, 303);
    EXPECT_EQ(suite->query("SELECT username FROM userextensions WHERE extension = '300'"), "");
    EXPECT_EQ(post("/deletejoin", {{"id", "j-2"}}).status, 303);
    EXPECT_EQ(suite->query("SELECT id FROM joinrequests WHERE id = 'j-2'"), "");
    // The JSON route takes the token from the header. The status of j-1 goes from 1 to -1.
    auto denied = request("POST", "/join-deny", {{"Content-Type", "application/json"}, {"X-Form-Token", session().formToken}},
                          R"({"id":"j-1"})");
    EXPECT_EQ(denied.status, 200) << denied.body;
    EXPECT_EQ(suite->query("SELECT status FROM joinrequests WHERE id = 'j-1'"), "-1\n");

    // Logging out ends only the session that asked.
    const ConsoleSession leaving = consoleLogin(suite->port());
    // Sent with the second login's own cookie and token, because post() would log out the
    // fixture's session, which is checked last.
    auto logout = httpsRequest("localhost", suite->port(), "POST", "/logout",
                               {{"Cookie", leaving.cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                               "form_token=" + leaving.formToken);
    EXPECT_EQ(logout.status, 303);
    EXPECT_FALSE(signedIn(leaving.cookie));
    EXPECT_TRUE(signedIn(cookie()));
}
