// The user-extension pages against the real binary and database: list with search and
// user filter, add and edit with their checks, delete, the username type-ahead, and
// the rebuild of the in-memory view after every change.
#include "tests/console/console_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace console_test;

namespace {

// Runs one server and database for the whole suite and drives the user-extension pages over HTTPS,
// judging each request by its reply and by the userextensions table read directly through SQL. The
// state is shared: every test sees the same seeded rows, so a test that compares the table takes
// its own snapshot with bindings() first and, where it changed rows, undoes them before comparing
// again. Reloads are counted from the server's standard output, which grows across tests, so
// differences count and not totals. The markup test leaves its rows behind.
class UserExtensionPagesTest : public ConsoleTest {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        std::string seed;
        // Makes a0 to a11, twelve names that begin with "a", so that the lookup test can see the
        // answer stop at ten.
        for (int i = 0; i < 12; ++i) seed += "INSERT INTO users (username, email) VALUES ('a" + std::to_string(i) + "', '');";
        // The rows differ on purpose-relevant points: bob has two bindings, alice has a binding
        // but no row in users, and 201 and 400 are bound without being among the endpoints below.
        // Extension 1000 is an endpoint that nobody is bound to, which leaves it free for the
        // tests that add a valid binding.
        seed += "INSERT INTO users (username, email) VALUES ('bob', ''), ('carol', '');"
                "INSERT INTO userextensions (username, extension, groupid) VALUES "
                "('bob', '200', 'g1'), ('bob', '201', ''), ('carol', '300', 'g2'), ('alice', '400', '');";
        options.seedSql = seed;
        // The extensions table follows the PBX: its sync at start writes these rows.
        options.endpoints = {{"300", "C"}, {"200", "B"}, {"1000", "A"}};
        startServer(suite, options);
    }
    static void TearDownTestSuite() { suite.stop(); }
    // A fatal failure here keeps the test body from running, so a server that did not start is
    // reported with its reason instead of as a row of failed requests.
    void SetUp() override { ASSERT_TRUE(suite.ready()) << suite.failure; }
    SuiteServer& server() override { return suite; }

    // One row per line with tabs between the columns, so an empty group reads as "bob\t302\t\n".
    // The fixed order lets two snapshots be compared as plain strings.
    std::string bindings() {
        return suite->query("SELECT username, extension, groupid FROM userextensions ORDER BY username, extension");
    }
    // Counts the finished reloads since the server started. Compare it with a count taken earlier
    // in the same test, because other tests add to it too.
    size_t reloads() {
        const std::string out = suite->server().process().stdoutText();
        size_t count = 0;
        // Each search starts one character past the last match; starting at the match itself would
        // find it again forever.
        for (size_t at = out.find("reloadTandrel: done"); at != std::string::npos; at = out.find("reloadTandrel: done", at + 1))
            ++count;
        return count;
    }
    // The page's error messages, in order.
    static std::vector<std::string> messagesOf(const std::string& page) {
        // Each message is stored with its offset in front, as in "950:Username is required.", then
        // sorted by that offset and stripped of it. Only the first occurrence of a message counts.
        std::vector<std::string> found;
        for (const char* message : {"Username is required.", "Extension is required.",
                                    "This extension is already assigned to another username."}) {
            auto at = page.find(message);
            if (at != std::string::npos) found.emplace_back(std::to_string(at) + ":" + message);
        }
        // stoul stops at the colon, so the offsets compare as numbers: 950 comes before 1200,
        // which a text comparison would reverse.
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            return std::stoul(a) < std::stoul(b);
        });
        for (auto& entry : found) entry = entry.substr(entry.find(':') + 1);
        return found;
    }

    // Static because SetUpTestSuite runs without a fixture object, and because each test gets a
    // new fixture while the server has to outlive them all.
    static inline SuiteServer suite;
};

}  // namespace

TEST_F(UserExtensionPagesTest, AddEditAndDeleteABindingRebuildTheView) {
    const std::string seeded = bindings();
    auto form = get("/adduserextension?username=carol");
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.body, "value=\"carol\""));

    const size_t reloadsBefore = reloads();
    // 301 is in no extensions table yet: the form is told to save it anyway.
    auto added = post("/adduserextension",
                      {{"username", " carol "}, {"extension", " 301 "}, {"groupid", " g2 "}, {"anyway", "yes"}});
    ASSERT_EQ(added.status, 303) << added.body;
    EXPECT_EQ(added.header("location"), "/userextensions");
    // The fields were posted with spaces around them, so this row also shows that they are trimmed
    // before they are stored.
    EXPECT_TRUE(contains(bindings(), "carol\t301\tg2\n"));
    EXPECT_EQ(reloads(), reloadsBefore + 1);

    auto edit = get("/edituserextension?username=carol&extension=301");
    ASSERT_EQ(edit.status, 200);
    EXPECT_TRUE(contains(edit.body, "name=\"original_extension\" value=\"301\""));
    // Every number of the extensions table, in ascending text order.
    const auto first = edit.body.find("<option value=\"1000\">");
    // The endpoints were seeded as 300, 200, 1000. As text, "1000" sorts before "200" because "1"
    // is less than "2".
    const auto second = edit.body.find("<option value=\"200\">");
    const auto third = edit.body.find("<option value=\"300\">");
    // npos is the largest value of its type, so a missing 300 would still satisfy second < third;
    // the last condition catches that.
    EXPECT_TRUE(first != std::string::npos && first < second && second < third && third != std::string::npos);

    // Keeping its own extension passes the duplicate check.
    auto same = post("/edituserextension", {{"original_username", "carol"}, {"original_extension", "301"},
                                            {"username", "carol"}, {"extension", "301"}, {"groupid", "g3"},
                                            {"anyway", "yes"}});
    EXPECT_EQ(same.status, 303) << same.body;
    auto moved = post("/edituserextension", {{"original_username", "carol"}, {"original_extension", "301"},
                                             {"username", "bob"}, {"extension", "302"}, {"groupid", ""},
                                             {"anyway", "yes"}});
    // The original_ fields pick the row, while the plain fields carry its new values, so user and
    // extension can change in one post.
    EXPECT_EQ(moved.status, 303) << moved.body;
    EXPECT_TRUE(contains(bindings(), "bob\t302\t\n"));
    // Tabs on both sides pin the match to the extension column. Together with the line above, it
    // shows that the row was moved and not copied.
    EXPECT_FALSE(contains(bindings(), "\t301\t"));
    // One reload for the add and one for each of the two edits.
    EXPECT_EQ(reloads(), reloadsBefore + 3);

    // The list's remove button posts the pair; a post with it in the query works too.
    auto removed = post("/deleteuserextension", {{"username", "bob"}, {"extension", "302"}});
    EXPECT_EQ(removed.status, 303);
    EXPECT_EQ(removed.header("location"), "/userextensions");
    EXPECT_EQ(bindings(), seeded);
    EXPECT_EQ(reloads(), reloadsBefore + 4);
    // The GET below needs an existing row, or its having no effect would prove nothing.
    ASSERT_EQ(post("/adduserextension", {{"username", "carol"}, {"extension", "303"}, {"anyway", "yes"}}).status, 303);
    EXPECT_EQ(get("/deleteuserextension?username=carol&extension=303").status, 405);  // a link acts on nothing
    EXPECT_TRUE(contains(bindings(), "carol\t303\t"));
    EXPECT_EQ(post("/deleteuserextension?username=carol&extension=303", {}).status, 303);
    EXPECT_EQ(bindings(), seeded);
}

TEST_F(UserExtensionPagesTest, FormsShowTheirMessagesAndChangeNothing) {
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::string> messages;
    };
    // The messages are listed in page order and compared as a whole, so an extra one fails as
    // well. A blank field counts as missing, and the third case shows that a missing username does
    // not stop the extension check.
    const std::vector<Case> cases = {
        {"/adduserextension", {{"username", " "}, {"extension", ""}}, {"Username is required.", "Extension is required."}},
        {"/adduserextension", {{"username", "carol"}, {"extension", "200"}, {"groupid", "other"}},
         {"This extension is already assigned to another username."}},
        {"/adduserextension", {{"username", ""}, {"extension", "300"}},
         {"Username is required.", "This extension is already assigned to another username."}},
        {"/edituserextension",
         {{"original_username", "bob"}, {"original_extension", "201"}, {"username", "bob"}, {"extension", "300"}},
         {"This extension is already assigned to another username."}},
        {"/edituserextension",
         {{"original_username", "bob"}, {"original_extension", "201"}, {"username", ""}, {"extension", " "}},
         {"Username is required.", "Extension is required."}},
    };
    const std::string before = bindings();
    const size_t reloadsBefore = reloads();
    for (const Case& c : cases) {
        auto page = post(c.target, c.fields);
        // A rejected form comes back as a page with 200; a saved one redirects with 303.
        EXPECT_EQ(page.status, 200) << c.target;
        EXPECT_EQ(messagesOf(page.body), c.messages) << c.target;
    }
    EXPECT_EQ(bindings(), before);
    EXPECT_EQ(reloads(), reloadsBefore);
    // The edit form shown again keeps the binding it edits and the extension list.
    auto again = post("/edituserextension", {{"original_username", "bob"}, {"original_extension", "201"},
                                             {"username", "bob"}, {"extension", "300"}});
    // The form keeps 201 although 300 was posted, so a corrected second post still finds the row
    // being edited.
    EXPECT_TRUE(contains(again.body, "name=\"original_extension\" value=\"201\""));
    EXPECT_TRUE(contains(again.body, "<option value=\"1000\">"));
}

TEST_F(UserExtensionPagesTest, ListFiltersAndPages) {
    auto all = get("/userextensions");
    ASSERT_EQ(all.status, 200);
    for (const char* number : {"200", "201", "300", "400"}) EXPECT_TRUE(contains(all.body, number)) << number;
    auto ofBob = get("/userextensions?username=bob");
    // The angle brackets match the number as the whole text of an element, not as part of an
    // attribute or a longer number.
    EXPECT_TRUE(contains(ofBob.body, ">201<"));
    EXPECT_FALSE(contains(ofBob.body, ">300<"));
    // A search wins over the username filter and matches part of a name.
    auto searched = get("/userextensions?search=aro&username=bob");
    // "aro" is found inside carol, whose extension is 300. Had the username filter applied, bob's
    // 201 would be listed.
    EXPECT_TRUE(contains(searched.body, ">300<"));
    EXPECT_FALSE(contains(searched.body, ">201<"));
    EXPECT_TRUE(contains(get("/userextensions?page=2").body, "Page 2"));
}

TEST_F(UserExtensionPagesTest, UsernameLookup) {
    struct Case {
        std::string query;
        std::string body;
    };
    // A blank query is answered with an empty array without a match being sought, while a search
    // that finds nobody gives null, so a caller has to accept both. Spaces around the query are
    // trimmed.
    for (const Case& c : std::vector<Case>{{"", "[]"}, {"?q=%20%20", "[]"}, {"?q=zz", "null"}, {"?q=bo", "[\"bob\"]"},
                                           {"?q=%20car%20", "[\"carol\"]"}}) {
        auto reply = get("/usernamesta" + c.query);
        EXPECT_EQ(reply.status, 200) << c.query;
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.query;
        EXPECT_EQ(reply.body, c.body) << c.query;
    }
    auto many = nlohmann::json::parse(get("/usernamesta?q=a").body);
    ASSERT_TRUE(many.is_array());
    EXPECT_EQ(many.size(), 10u);  // twelve names begin with "a"
    // carol contains an "a" but must not appear: the lookup matches from the start of the name,
    // unlike the list's search.
    for (const auto& name : many) EXPECT_TRUE(name.get<std::string>().starts_with("a"));
}

TEST_F(UserExtensionPagesTest, RefusedRequestsAnswerTheirText) {
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"/deleteuserextension?username=bob", 400, "Missing username or extension\n"},
        {"/deleteuserextension?extension=200", 400, "Missing username or extension\n"},
        {"/edituserextension?username=bob&extension=999", 404, "Record not found\n"},
        {"/edituserextension", 404, "Record not found\n"},
    };
    const std::string before = bindings();
    for (const Case& c : cases) {
        // The delete route answers GET with 405, so its parameter check is reached only by a post.
        // The empty field list leaves the query as the sole source of the pair.
        auto reply = c.target.starts_with("/delete") ? post(c.target, {}) : get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.text) << c.target;
    }
    EXPECT_EQ(bindings(), before);
    // Without a session nothing is looked up or removed.
    auto lookup = httpsRequest("localhost", suite->port(), "GET", "/usernamesta?q=b");
    // The password field belongs to the login form, which is sent in place of the JSON.
    EXPECT_TRUE(contains(lookup.body, "name=\"password\""));
    httpsRequest("localhost", suite->port(), "POST", "/deleteuserextension",
                 {{"Content-Type", "application/x-www-form-urlencoded"}}, "username=bob&extension=200");
    // bob's 200 is a seeded binding, so a delete that got through would show here.
    EXPECT_EQ(bindings(), before);
}

TEST_F(UserExtensionPagesTest, MarkupIsEscaped) {
    const std::string script = "<script>alert(1)</script>";
    ASSERT_EQ(post("/adduserextension",
                   {{"username", script}, {"extension", "x" + script}, {"groupid", script}, {"anyway", "yes"}})
                  .status,
              303);
    // The list by search, the list by user and the edit form each show the stored values. The edit
    // address also has to find its row by the raw text, since an unknown pair gives 404.
    for (const std::string& target :
         {std::string("/userextensions?search=") + queryEscape("<script>"),
          "/userextensions?username=" + queryEscape(script),
          "/edituserextension?username=" + queryEscape(script) + "&extension=" + queryEscape("x" + script)}) {
        auto page = get(target);
        EXPECT_EQ(page.status, 200) << target;
        EXPECT_FALSE(contains(page.body, script)) << target;
        // Without this check, a page that left the value out altogether would pass.
        EXPECT_TRUE(contains(page.body, "&lt;script&gt;")) << target;
    }
    // The empty extension makes the form come back with what was posted, a path on which the text
    // never reaches the table.
    auto again = post("/adduserextension", {{"username", script}, {"extension", ""}, {"groupid", script}});
    EXPECT_FALSE(contains(again.body, script));
    // The type-ahead answers JSON with the markup characters escaped.
    ASSERT_TRUE(suite->sql("INSERT INTO users (username, email) VALUES ('" + script + "', '')"));
    auto lookup = get("/usernamesta?q=" + queryEscape("<scr"));
    // The escapes are plain JSON, so a parser gives back the original name.
    EXPECT_EQ(lookup.body, "[\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\"]");
}

// A binding names a known user and extension, or the form says so and offers to save it
// anyway; every change ends with a notice for the list page.
TEST_F(UserExtensionPagesTest, UnknownUsersAndExtensionsAreNamedOnTheForm) {
    const std::string before = bindings();
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::string> messages;
    };
    // carol and 1000 are the known halves, so the first two cases each isolate one message and the
    // third expects both. The edit below reads the fields by position: username first, extension
    // second.
    const Case cases[] = {
        {{{"username", "nobody"}, {"extension", "1000"}}, {"There is no user named nobody."}},
        {{{"username", "carol"}, {"extension", "777"}}, {"There is no extension 777."}},
        {{{"username", "nobody"}, {"extension", "777"}}, {"There is no user named nobody.", "There is no extension 777."}},
    };
    for (const Case& c : cases) {
        auto page = post("/adduserextension", c.fields);
        EXPECT_EQ(page.status, 200);
        for (const std::string& message : c.messages) EXPECT_TRUE(contains(page.body, message)) << message;
        EXPECT_TRUE(contains(page.body, "name=\"anyway\""));
        auto edited = post("/edituserextension", {{"original_username", "bob"}, {"original_extension", "200"},
                                                  {"username", c.fields[0].second}, {"extension", c.fields[1].second}});
        EXPECT_EQ(edited.status, 200);
        for (const std::string& message : c.messages) EXPECT_TRUE(contains(edited.body, message)) << message;
    }
    EXPECT_EQ(bindings(), before);

    // Both names are known and 1000 is unbound, so this saves without the "anyway" field.
    auto added = post("/adduserextension", {{"username", "carol"}, {"extension", "1000"}});
    ASSERT_EQ(added.status, 303) << added.body;
    // The notice travels to the list page in a cookie, escaped as in a query string.
    EXPECT_TRUE(contains(added.header("set-cookie"), "flash=" + queryEscape("Extension 1000 was bound to carol.")))
        << added.header("set-cookie");
    auto removed = post("/deleteuserextension", {{"username", "carol"}, {"extension", "1000"}});
    EXPECT_TRUE(contains(removed.header("set-cookie"),
                         "flash=" + queryEscape("Extension 1000 is no longer bound to carol.")));
    EXPECT_EQ(bindings(), before);
}

// A users table the server cannot read is a database error on the form, not a user
// that does not exist (which would offer to save the binding anyway).
TEST_F(UserExtensionPagesTest, AnUnreadableUsersTableIsADatabaseErrorNotAnUnknownUser) {
    const std::string before = bindings();
    ASSERT_TRUE(suite->sql("RENAME TABLE users TO users_away"));
    auto page = post("/adduserextension", {{"username", "carol"}, {"extension", "1000"}});
    // The table is put back before the reply is checked, so a failed check cannot leave the later
    // tests without users.
    ASSERT_TRUE(suite->sql("RENAME TABLE users_away TO users"));
    EXPECT_EQ(page.status, 500) << page.body;
    EXPECT_TRUE(contains(page.body, "DB error: ")) << page.body;
    EXPECT_FALSE(contains(page.body, "There is no user named carol.")) << page.body;
    EXPECT_EQ(bindings(), before);
}
