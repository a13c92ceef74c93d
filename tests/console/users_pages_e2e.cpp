// The users pages against the real binary and database: list, search and paging, add
// with its checks and photo, edit, delete, and what they refuse.
#include "tests/console/console_fixture.h"

#include <filesystem>

using namespace console_test;
namespace fs = std::filesystem;

namespace {

// The explicit length 16 carries the three NUL bytes into the string: 8 signature bytes, 4 length
// bytes and "IHDR". Built from the bare literal, the string would end at the first NUL, after 8
// bytes.
const std::string pngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest-of-image";

// One server and one database serve every test of the suite, so rows left by one test are there
// for the next. The first test changes the homepage and status of "keep", which is why later tests
// compare just its email and photo. A new test should use usernames of its own and leave the
// seeded rows as the others expect them.
class UsersPagesTest : public ConsoleTest {
protected:
    // Runs once, before the first test, and hands the rows to the server as SQL.
    static void SetUpTestSuite() {
        ApiServerOptions options;
        std::string seed;
        // Ten "page" users fill exactly one page of the search for them.
        for (int i = 0; i < 10; ++i)
            seed += "INSERT INTO users (username, email, status) VALUES ('page" + std::to_string(i) +
                    "', 'p" + std::to_string(i) + "@x.test', 1);";
        // "keep" is the user that edits and refused requests aim at. "other" is a control row,
        // there to show that an edit of "keep" touches nothing else. The photo is just a name in
        // the table; no file is put in place for it here.
        seed += "INSERT INTO users (username, email, photo, homepageurl) VALUES "
                "('keep', 'keep@x.test', 'keep_1.png', 'https://keep.test/'),"
                "('other', 'other@x.test', '', 'https://other.test/');";
        options.seedSql = seed;
        startServer(suite, options);
    }
    static void TearDownTestSuite() { suite.stop(); }
    // A fatal failure in SetUp skips the test body, so a server that did not start shows up as its
    // own failure text and not as a string of failed requests.
    void SetUp() override { ASSERT_TRUE(suite.ready()) << suite.failure; }
    SuiteServer& server() override { return suite; }

    // The result is plain text with a tab between columns and a newline after each row, so
    // expected values end in "\n" and a file name taken from it must lose its last character.
    std::string column(const std::string& select) { return suite->query(select); }
    std::vector<std::string> uploads() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code passed in, a folder that does not exist yet gives an empty list and
        // no exception.
        for (const auto& entry : fs::directory_iterator(suite->home().home() + "/static/uploads", ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    static inline SuiteServer suite;
};

}  // namespace

TEST_F(UsersPagesTest, AddListEditAndDeleteAUser) {
    // Taken before the request, as the lower bound for the time that becomes part of the photo's
    // name.
    const auto before = std::time(nullptr);
    // The blanks around username and email test the trimming, the status "x" is no number, and the
    // file name has two dots so that the extension must come from the last one.
    auto added = postMultipart("/adduser", {{"username", "  bob  "},
                                            {"email", " bob@x.test "},
                                            {"name", "Bob B"},
                                            {"status", "x"},
                                            {"roleid", "employee"},
                                            {"homepageurl", "https://bob.test/"},
                                            {"photo", pngBytes, "me.photo.png", "image/png"}});
    ASSERT_EQ(added.status, 303) << added.body;
    EXPECT_EQ(added.header("location"), "/users");
    const std::string row = column("SELECT username, email, name, status, roleid FROM users WHERE username = 'bob'");
    EXPECT_EQ(row, "bob\tbob@x.test\tBob B\t0\temployee\n");  // trimmed; status "x" is 0
    // The stored name is built from the username, a time in seconds and the upload's extension,
    // not from the client's file name "me.photo.png".
    const std::string photo = column("SELECT photo FROM users WHERE username = 'bob'");
    ASSERT_TRUE(photo.starts_with("bob_") && photo.ends_with(".png\n")) << photo;
    // Skips the 4 characters of "bob_" and drops the 5 of ".png" plus newline. For
    // "bob_1700000000.png\n", 19 characters long, that leaves 19 - 9 = 10 digits.
    const long long stamp = std::stoll(photo.substr(4, photo.size() - 9));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, std::time(nullptr));
    const std::string stored = suite->home().home() + "/static/uploads/" + photo.substr(0, photo.size() - 1);
    // Compares the whole file, NUL bytes included, so an upload cut short at a NUL would fail
    // here.
    EXPECT_EQ(suite->home().readFile(stored), pngBytes);
    // The photo is served back with the static files.
    auto served = get("/static/uploads/" + photo.substr(0, photo.size() - 1));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("content-type"), "image/png");

    // A name without a dot after its last "/" gives a file without extension; the folders
    // it names play no part.
    auto noDot = postMultipart("/adduser", {{"username", "nodot"}, {"email", "n@x.test"},
                                            {"photo", pngBytes, "../../dir.d/snapshot", "image/png"}});
    ASSERT_EQ(noDot.status, 303) << noDot.body;
    const std::string plain = column("SELECT photo FROM users WHERE username = 'nodot'");
    EXPECT_TRUE(plain.starts_with("nodot_")) << plain;
    // A dot anywhere would mean that part of "../../dir.d/snapshot" had got into the name, for
    // example ".d/snapshot" taken as an extension.
    EXPECT_EQ(plain.find('.'), std::string::npos) << plain;
    EXPECT_TRUE(fs::exists(suite->home().home() + "/static/uploads/" + plain.substr(0, plain.size() - 1)));

    auto list = get("/users?search=bob");
    EXPECT_EQ(list.status, 200);
    EXPECT_TRUE(contains(list.body, "bob@x.test"));
    // The seeded users must be filtered out, which shows that the search was applied and the page
    // is not simply the full list.
    EXPECT_FALSE(contains(list.body, "page3"));

    // Editing without a new photo keeps the stored one, and changes only that user.
    auto form = get("/edituser?username=keep");
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(contains(form.body, "https://keep.test/"));
    // The photo part with an empty file name and no bytes is what a browser sends when no file was
    // chosen. It has to count as "no new photo", or saving the form would wipe the stored name.
    auto saved = postMultipart("/edituser", {{"username", "keep"}, {"email", "keep@x.test"},
                                             {"homepageurl", "https://new.test/"}, {"status", "2"},
                                             {"photo", "", "", "application/octet-stream"}});
    ASSERT_EQ(saved.status, 303) << saved.body;
    EXPECT_EQ(column("SELECT photo, homepageurl, status FROM users WHERE username = 'keep'"),
              "keep_1.png\thttps://new.test/\t2\n");
    // An update without its condition on the username would have changed this row as well.
    EXPECT_EQ(column("SELECT homepageurl FROM users WHERE username = 'other'"), "https://other.test/\n");
    // A url-encoded edit form is read as well; an unknown user changes nothing and still redirects.
    EXPECT_EQ(post("/edituser", {{"username", "ghost"}, {"email", "g@x.test"}}).status, 303);

    auto deleted = post("/deleteuser", {{"username", "bob"}});
    EXPECT_EQ(deleted.status, 303);
    EXPECT_EQ(deleted.header("location"), "/users");
    // Asks the database, since the redirect alone does not prove that the row is gone.
    EXPECT_EQ(column("SELECT COUNT(*) FROM users WHERE username = 'bob'"), "0\n");
}

// The seed gives the search "page" ten hits, exactly one page. Page 1 still offers page 2, and
// page 2 then comes up empty with a way back and no way on.
TEST_F(UsersPagesTest, PagingOfAFullPageLeadsToAnEmptyOne) {
    auto first = get("/users?search=page");
    ASSERT_EQ(first.status, 200);
    EXPECT_TRUE(contains(first.body, "name=\"page\" value=\"2\"")) << "a next-page link";
    EXPECT_FALSE(contains(first.body, "name=\"page\" value=\"0\"")) << "no previous-page link";
    auto second = get("/users?search=page&page=2");
    ASSERT_EQ(second.status, 200);
    EXPECT_FALSE(contains(second.body, "p3@x.test"));
    EXPECT_TRUE(contains(second.body, "name=\"page\" value=\"1\""));
    // An empty page must not offer another, or the reader could page forward without end.
    EXPECT_FALSE(contains(second.body, "name=\"page\" value=\"3\""));
    // A page number that is not one is page 1.
    for (const char* page : {"0", "-3", "abc", "99999999999999999999"}) {
        // "0" and "-3" are numbers below the first page, "abc" is no number, and the twenty nines
        // exceed what 64 bits can hold.
        auto shown = get(std::string("/users?search=page&page=") + page);
        EXPECT_EQ(shown.status, 200) << page;
        EXPECT_TRUE(contains(shown.body, "Page 1")) << page;
    }
}

// Input the user can correct brings the form back with status 200 and a message, while a
// successful add answers 303. The last two checks make sure that the database kept its state.
TEST_F(UsersPagesTest, AddFormIsShownAgainWithItsMessage) {
    struct Case {
        std::vector<FormPart> parts;
        std::string message;
    };
    // The three cases are a username that trims to nothing, a missing email, and a username
    // already in the seed. Each sends a name as well, to see it come back in the form.
    const std::vector<Case> cases = {
        {{{"username", "  "}, {"email", "e@x.test"}, {"name", "Kept Name"}}, "Username and Email are required."},
        {{{"username", "someone"}, {"name", "Kept Name"}}, "Username and Email are required."},
        {{{"username", "keep"}, {"email", "k2@x.test"}, {"name", "Kept Name"}}, "Username already exists."},
    };
    for (const Case& c : cases) {
        auto reply = postMultipart("/adduser", c.parts);
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(contains(reply.body, c.message)) << c.message;
        EXPECT_TRUE(contains(reply.body, "value=\"Kept Name\"")) << "the form keeps what was entered";
    }
    // The empty string stands for the blank username after trimming; stored, it would be a user
    // without a name.
    EXPECT_EQ(column("SELECT COUNT(*) FROM users WHERE username IN ('', 'someone')"), "0\n");
    EXPECT_EQ(column("SELECT email FROM users WHERE username = 'keep'"), "keep@x.test\n");
}

// Each case is sent as a raw request and compared with its exact status and text. The state is
// checked once after the loop, so a new case that could store something must add its username to
// that query.
TEST_F(UsersPagesTest, RefusedRequestsAnswerTheirTextAndChangeNothing) {
    struct Case {
        std::string what;
        std::string method, target, contentType, body;
        int status;
        std::string text;
    };
    // The header must name the same boundary that multipartBody writes between the parts,
    // otherwise the well-formed cases would fail in parsing and not reach the check they are meant
    // for.
    const std::string multipart = "multipart/form-data; boundary=" + multipartBoundary;
    // Cut after 90 bytes, the body lacks its closing boundary, so the parser runs out of input.
    const std::string truncated = multipartBody({{"username", "cut"}, {"email", "cut@x.test"}}).substr(0, 90);
    // The photo cases come as a pair. HTML under the name "x.png" shows that the content is looked
    // at and not just the declared type, and real PNG bytes under "x.html" show that the extension
    // counts too. The username is part of the photo's file name, which is why "../evil" is refused
    // when the file is to be saved.
    const std::vector<Case> cases = {
        {"url-encoded add", "POST", "/adduser", "application/x-www-form-urlencoded", "username=enc&email=e@x.test", 400,
         "Error parsing form: request Content-Type isn't multipart/form-data\n"},
        {"truncated add", "POST", "/adduser", multipart, truncated, 400, "Error parsing form: multipart: NextPart: EOF\n"},
        {"truncated edit", "POST", "/edituser?username=keep", multipart, truncated, 400,
         "Error parsing form: multipart: NextPart: EOF\n"},
        {"path in the username", "POST", "/adduser", multipart,
         multipartBody({{"username", "../evil"}, {"email", "e@x.test"}, {"photo", pngBytes, "a.png", "image/png"}}), 400,
         "Error saving file: the photo's name would leave static/uploads\n"},
        {"HTML photo", "POST", "/adduser", multipart,
         multipartBody({{"username", "html"}, {"email", "h@x.test"},
                        {"photo", "<html><script>alert(1)</script>", "x.png", "image/png"}}),
         400, "Error saving file: the photo must be a PNG, JPEG, GIF or WebP image\n"},
        {"image under a page's extension", "POST", "/adduser", multipart,
         multipartBody({{"username", "html"}, {"email", "h@x.test"}, {"photo", pngBytes, "x.html", "text/html"}}), 400,
         "Error saving file: the photo must be a PNG, JPEG, GIF or WebP image\n"},
        {"edit of a missing user", "GET", "/edituser?username=nobody", "", "", 404,
         "User not found: no rows in result set\n"},
        {"delete by GET", "GET", "/deleteuser?username=keep", "", "", 405, "Invalid method\n"},
        {"delete without name", "POST", "/deleteuser", "application/x-www-form-urlencoded", "username=", 400,
         "Missing username\n"},
    };
    // Listed before the loop and compared at the end: a refused add must leave no file behind
    // either.
    const auto uploadsBefore = uploads();
    for (const Case& c : cases) {
        Headers headers;
        if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
        // Every POST carries the session's token, so that the answer comes from the page's own
        // checks.
        if (std::string(c.method) == "POST") headers.emplace_back("X-Form-Token", session().formToken);
        auto reply = request(c.method, c.target, headers, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, c.text) << c.what;
    }
    // Longer than its column: the database refuses it and nothing is stored.
    auto tooLong = postMultipart("/adduser", {{"username", std::string(80, 'u')}, {"email", "u@x.test"}});
    // A refusal by the database is a 500, unlike the 400 of the page's own checks. The rest of the
    // text is the database's, so only its beginning is compared.
    EXPECT_EQ(tooLong.status, 500);
    EXPECT_TRUE(tooLong.body.starts_with("Insert error: ")) << tooLong.body;
    // The overlong username is looked up by its email, which would also find a row whose name had
    // been cut to fit the column.
    EXPECT_EQ(column("SELECT COUNT(*) FROM users WHERE username IN ('enc', 'cut', '../evil', 'html') OR email = 'u@x.test'"),
              "0\n");
    EXPECT_EQ(column("SELECT email, photo FROM users WHERE username = 'keep'"), "keep@x.test\tkeep_1.png\n");
    EXPECT_EQ(uploads(), uploadsBefore);
}

TEST_F(UsersPagesTest, MarkupInEveryFieldIsEscaped) {
    const std::string script = "<script>alert(1)</script>";
    // The "x" in front gives the username a beginning that the search below can find.
    auto added = postMultipart("/adduser", {{"username", "x" + script}, {"email", script}, {"name", script},
                                            {"firstname", script}, {"lastname", script}, {"phonenumber", script},
                                            {"roleid", script}, {"homepageurl", script}});
    ASSERT_EQ(added.status, 303) << added.body;
    for (const std::string& target :
         {std::string("/users?search=") + queryEscape("x<script>"), "/edituser?username=" + queryEscape("x" + script)}) {
        auto page = get(target);
        EXPECT_EQ(page.status, 200) << target;
        EXPECT_FALSE(contains(page.body, script)) << target;
        // Both checks are needed: the raw tag could also be missing because the page does not show
        // the value at all.
        EXPECT_TRUE(contains(page.body, "&lt;script&gt;alert(1)&lt;/script&gt;")) << target;
    }
    // Re-shown forms and the search box escape what was typed too.
    auto again = postMultipart("/adduser", {{"username", ""}, {"email", script}});
    EXPECT_FALSE(contains(again.body, script));
    // This search text is longer than "x<script>" and is sent escaped in the URL, so what is
    // tested is the page's echo of it.
    EXPECT_FALSE(contains(get("/users?search=" + queryEscape(script)).body, script));
}

// Uses httpsRequest directly, without the session the other tests log in with. The login page
// comes with status 200 in place of the page asked for, so the password field tells the two apart.
TEST_F(UsersPagesTest, PagesNeedTheAdministrator) {
    for (const char* target : {"/users", "/adduser", "/edituser?username=keep"}) {
        auto page = httpsRequest("localhost", suite->port(), "GET", target);
        EXPECT_EQ(page.status, 200) << target;
        EXPECT_TRUE(contains(page.body, "name=\"password\"")) << target;
        // Even with the right form shown, no user data may stand in the same answer.
        EXPECT_FALSE(contains(page.body, "keep@x.test")) << target;
    }
    auto refused = httpsRequest("localhost", suite->port(), "POST", "/deleteuser",
                                {{"Content-Type", "application/x-www-form-urlencoded"}}, "username=keep");
    EXPECT_EQ(refused.status, 200);  // the login page: the form was taken for a login attempt
    // The status is 200 either way, so the row itself has to prove that nothing was deleted.
    EXPECT_EQ(column("SELECT COUNT(*) FROM users WHERE username = 'keep'"), "1\n");
}
