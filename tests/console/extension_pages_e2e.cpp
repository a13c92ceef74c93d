// The extension pages through the real binary, with the stand-in fwconsole, the real
// php running the removal helper against the stand-in framework, and the PBX simulator.
#include "tests/api/api_fixture.h"
#include "tests/console/console_fixture.h"
#include "tests/pkg/standin_tools.h"
#include "tests/support/https_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first line goes into the import file as it is. The second is the pattern for an extension's
// row, with x1 to x7 replaced by the values of the columns above them: for 2001, x1 becomes 2001
// and x2 the display name.
constexpr const char* plainTemplate = "Extension,Name,Secret,Email,Media,WebRTC,Direct\nx1,x2,x3,x4,x5,x6,x7\n";
// Has a fixed wss column at the end. An import with webrtc=on is expected to use this template,
// the others the plain one.
constexpr const char* webrtcTemplate = "Extension,Name,Secret,Email,Media,WebRTC,Direct,Transport\n"
                                       "x1,x2,x3,x4,x5,x6,x7,wss\n";

// One server, one scratch directory with the tools and one console session serve the whole suite.
// Rows and files that a test leaves stay for the next, and SetUp clears only the call log and the
// failure mode, so a test must create or allow for whatever else it relies on.
class ExtensionPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tools = new ScratchDir();
        tools->write("bin/fwconsole", standinFwconsole, 0755);
        tools->write("pbx/freepbx.conf", standinFreepbxConf);
        std::filesystem::create_directories(tools->path() + "/tmp");
        // TMPDIR is a directory of its own, so that a helper file left behind can be noticed. 1002
        // gets a password on the PBX side, which the test of the empty password box needs.
        server.start({.configMembers = R"(,"admin_username":"boss","admin_password":"pw-123")",
                      .env = {{"TANDREL_FWCONSOLE", *tools / "bin/fwconsole"},
                              {"TANDREL_PHP", "php"},
                              {"TANDREL_FREEPBX_CONF", *tools / "pbx/freepbx.conf"},
                              {"TMPDIR", *tools / "tmp"}},
                      .endpoints = {{"1001", "Alice <1001>"}, {"1002", "Bob <1002>"}},
                      .asteriskFiles = {{"pjsip.auth.conf", "[1002]\ntype=auth\nusername=1002\npassword=pbx-1002-pw\n"}}});
        // The lines below use the running server. If it isn't ready, SetUp fails each test with
        // the reason kept in server.failure.
        if (!server.ready()) return;
        tools->write("bin/pjsip_dir", server->home().asterisk());
        server->home().writeFile(server->home().home() + "/csv/extension-tpl.csv", plainTemplate);
        server->home().writeFile(server->home().home() + "/csv/extension-webrtc-tpl.csv", webrtcTemplate);
        session = console_test::consoleLogin(server->port());
        if (session.cookie.empty()) server.failure = "login failed: " + std::to_string(session.loginStatus);
    }
    static void TearDownTestSuite() {
        // The server goes first, as its environment points into the directory deleted next.
        server.stop();
        delete tools;
        tools = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server.ready() && !session.cookie.empty()) << server.failure;
        // Removing a file that isn't there is no error, so a first run passes too. Several tests
        // take a missing calls.log to mean that no tool ran, and a mode left by one test would
        // make imports fail in the next.
        std::filesystem::remove(*tools / "bin/calls.log");
        std::filesystem::remove(*tools / "bin/mode");
    }

    HttpsResult get(const std::string& target) {
        return httpsRequest("localhost", server->port(), "GET", target, {{"Cookie", session.cookie}});
    }
    // A form of the pages, with the session's form token.
    HttpsResult post(const std::string& target, const std::string& form) {
        return httpsRequest("localhost", server->port(), "POST", target,
                            {{"Cookie", session.cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                            form + (form.empty() ? "" : "&") + "form_token=" + session.formToken);
    }
    std::string calls() { return tools->read("bin/calls.log"); }
    std::string importFile() { return server->home().readFile(server->home().home() + "/csv/bulk_import.csv"); }
    // The columns come back separated by tabs with a newline at the end; a number without a row
    // gives an empty string.
    std::string row(const std::string& columns, const std::string& number) {
        return server->query("SELECT " + columns + " FROM extensions WHERE number = '" + number + "'");
    }
    // Counts the requests the simulator has had so far, over all tests, so it is only of use next
    // to an earlier count.
    size_t syncs() { return server->pbx()->actionsNamed("GetConfigJSON").size(); }
    // Polls the run's progress until it has finished.
    Json finishedRun(const std::string& id) {
        // Gives up after 300 pauses of 100 ms, some 30 seconds, and returns a null value, on which
        // the callers' checks fail.
        for (int i = 0; i < 300; ++i) {
            auto run = get("/extensionprogress?id=" + id);
            if (run.status == 200) {
                Json view = Json::parse(run.body);
                // An id that is not known answers {"known":false} without a finished member, so
                // polling goes on.
                if (view["finished"] == true) return view;
            }
            std::this_thread::sleep_for(100ms);
        }
        return Json();
    }

    static inline SuiteServer server;
    static inline ScratchDir* tools = nullptr;
    static inline console_test::ConsoleSession session;
};

// Sent along with the add form, so the test knows the run's id beforehand; the deletion page
// brings its own. Both have 32 hex digits.
const char* progressId = "0123456789abcdef0123456789abcdef";

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The run id the deletion page polls with.
std::string progressIdOf(const std::string& page) {
    std::smatch id;
    // An empty string means no match, and the callers assert against it before they poll.
    return std::regex_search(page, id, std::regex("var id = \"([0-9a-f]{32})\"")) ? id[1].str() : std::string();
}

}  // namespace

TEST_F(ExtensionPagesTest, AddingARangeImportsStoresAndResyncs) {
    size_t syncsBefore = syncs();
    auto added = post("/addextension", "extstart=2001&extend=2003&displayname=User+%7Bext%7D&email=u%7Bext%7D%40x.test"
                                       "&webrtc=on&candial=yes&progress=" + std::string(progressId));
    ASSERT_EQ(added.status, 303) << added.body;
    EXPECT_EQ(added.header("location"), "/extensions");

    std::string home = server->home().home();
    // The log holds the working directory, one line for each argument and a closing "--" per call.
    // The import has to come before the reload, both in the csv directory, and nothing else may be
    // called.
    EXPECT_EQ(calls(), "cwd=" + home + "/csv\narg=bulkimport\narg=--type=extensions\narg=" + home +
                           "/csv/bulk_import.csv\n--\ncwd=" + home + "/csv\narg=reload\n--\n");
    std::string imported = tools->read("bin/imported.csv");
    EXPECT_TRUE(imported.starts_with("Extension,Name,Secret,Email,Media,WebRTC,Direct,Transport\n2001,User 2001,"));
    EXPECT_NE(imported.find("u2003@x.test,dtls,yes,yes,wss\n"), std::string::npos) << imported;
    EXPECT_EQ(importFile(), imported);

    // No "public" field: the add page stores yes. The e-mail is kept as well.
    for (const char* number : {"2001", "2002", "2003"}) {
        SCOPED_TRACE(number);
        std::string stored = row("displayname, email, webrtc, media_encryption, direct_media, public, canblock, "
                                 "canunlist, canaddlist, candial, secret", number);
        std::string n = number;
        EXPECT_TRUE(std::regex_match(stored, std::regex("User " + n + "\tu" + n +
                                                        "@x.test\tyes\tdtls\tyes\tyes\tyes\tno\tno\tyes\t[0-9a-f]{32}\n")))
            << stored;
    }
    EXPECT_GT(syncs(), syncsBefore);

    Json run = finishedRun(progressId);
    EXPECT_EQ(run["failed"], false);
    EXPECT_EQ(run["location"], "/extensions");
    EXPECT_EQ(run["label"], "Creating extensions 2001–2003…");

    // %2B is a plus sign; a bare + in a form would decode to a space and test something else.
    auto single = post("/addextension", "extstart=%2B200&extend=");
    EXPECT_EQ(single.status, 400);  // a sign is no part of a number
    single = post("/addextension", "extstart=200&extend=");
    ASSERT_EQ(single.status, 303) << single.body;
    // The template is cut after its first newline to get the header. The stored secret comes with
    // a newline, so only its 32 digits are compared with the imported one. Direct media, the last
    // column, is yes although the form doesn't mention it.
    EXPECT_EQ(importFile(), std::string(plainTemplate).substr(0, std::string(plainTemplate).find('\n') + 1) +
                                "200,,"+ row("secret", "200").substr(0, 32) + ",,no,no,yes\n");

    auto list = get("/extensions");
    ASSERT_EQ(list.status, 200);
    for (const char* shown : {"2001", "User 2002", "Alice"}) EXPECT_NE(list.body.find(shown), std::string::npos) << shown;
}

TEST_F(ExtensionPagesTest, EditingAMissingNumberShowsItAndTheSaveCreatesItsRow) {
    auto form = get("/editextension?number=3005");
    ASSERT_EQ(form.status, 200) << form.body;
    EXPECT_NE(form.body.find("Extension 3005"), std::string::npos);
    EXPECT_EQ(row("number", "3005"), "");  // showing a form changes nothing

    auto saved = post("/editextension?number=3005", "displayname=Front+desk&secret=s3cr3t-pw&email=desk%40x.test");
    ASSERT_EQ(saved.status, 303) << saved.body;
    // Direct media is no when the edit form leaves it out, unlike on the add page.
    EXPECT_EQ(importFile(), std::string(plainTemplate).substr(0, std::string(plainTemplate).find('\n') + 1) +
                                "3005,Front desk,s3cr3t-pw,desk@x.test,no,no,no\n");
    // No "public" field: the edit page stores no.
    EXPECT_EQ(row("displayname, email, secret, public, canblock, webrtc", "3005"),
              "Front desk\tdesk@x.test\ts3cr3t-pw\tno\tno\tno\n");
}

// The form never shows the SIP password, and saving it with the box empty keeps the
// PBX's password (or the one this server stored); only the form's switch makes a new one.
TEST_F(ExtensionPagesTest, AnEmptyPasswordBoxKeepsTheCurrentPassword) {
    const std::string header = std::string(plainTemplate).substr(0, std::string(plainTemplate).find('\n') + 1);
    auto form = get("/editextension?number=1002");
    ASSERT_EQ(form.status, 200) << form.body;
    EXPECT_EQ(form.body.find("pbx-1002-pw"), std::string::npos);
    EXPECT_NE(form.body.find("name=\"new_secret\""), std::string::npos);

    struct Case {
        std::string number, form, importedSecret;  // empty: a new random one
    };
    const Case cases[] = {
        // No PBX password: the stored one (first, before a sync drops a row the PBX lacks).
        {"3005", "displayname=Front", "s3cr3t-pw"},
        {"1002", "displayname=Bob+B", "pbx-1002-pw"},
        {"1002", "displayname=Bob+B&secret=typed-pw", "typed-pw"},
        {"1002", "displayname=Bob+B&new_secret=yes", ""},
    };
    // Works whether or not an earlier test has left a row for 3005, so this test can also run
    // alone.
    ASSERT_TRUE(server->sql("INSERT INTO extensions (number, secret) VALUES ('3005', 's3cr3t-pw') "
                            "ON DUPLICATE KEY UPDATE secret = 's3cr3t-pw'"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number + " " + c.form);
        auto saved = post("/editextension?number=" + c.number, c.form);
        ASSERT_EQ(saved.status, 303) << saved.body;
        std::string row = importFile().substr(header.size());
        // The secret is the third column. In "1002,Bob B,pbx-1002-pw,..." the inner find gives the
        // comma at 4 and the outer one the comma at 10, so the text from 11 on is kept and then
        // cut at the next comma. This holds only while the names in the cases have no comma.
        std::string secret = row.substr(row.find(',', row.find(',') + 1) + 1);
        secret = secret.substr(0, secret.find(','));
        if (c.importedSecret.empty()) EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}"))) << row;
        else EXPECT_EQ(secret, c.importedSecret) << row;
    }

    // No password is known for 3999, neither from the PBX nor from a stored row, so the save is
    // refused instead of quietly making a new one.
    auto unknown = post("/editextension?number=3999", "displayname=Nobody");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "The SIP password of extension 3999 is not known: type a new one or choose to make a new "
                            "random one\n");
}

TEST_F(ExtensionPagesTest, BadInputIsRefusedBeforeAnyToolRuns) {
    struct Case {
        const char* method;
        std::string target;
        std::string form;
        int status;
        std::string text;
    };
    // The long name fits as typed but not once filled in: 43 letters, a space and {ext} are 49
    // characters, while with an 8-digit number they are 52. The range 1 to 5000 is in order and is
    // stopped only by the limit of 1000. In the accented case, the complaint about the password
    // shows that the name got past its own check.
    const Case cases[] = {
        {"POST", "/addextension", "extend=5", 400, "Starting extension number is required"},
        {"POST", "/addextension", "extstart=0", 400, "Invalid starting extension number"},
        {"POST", "/addextension", "extstart=abc", 400, "Invalid starting extension number"},
        {"POST", "/addextension", "extstart=-5", 400, "Invalid starting extension number"},
        {"POST", "/addextension", "extstart=99999999999999999999", 400, "Invalid starting extension number"},
        {"POST", "/addextension", "extstart=300&extend=299", 400, "Invalid ending extension number"},
        {"POST", "/addextension", "extstart=300&extend=3x", 400, "Invalid ending extension number"},
        {"POST", "/addextension", "extstart=1&extend=5000", 400,
         "Invalid ending extension number: at most 1000 extensions at a time"},
        {"POST", "/addextension", "extstart=10&displayname=Alex3", 400,
         "Display name must not contain x3: the import template uses it as a placeholder"},
        {"POST", "/addextension", "extstart=10&email=max5%40x.test", 400,
         "E-mail must not contain x5: the import template uses it as a placeholder"},
        {"POST", "/addextension", "extstart=10000000&extend=10000001&displayname=" + std::string(43, 'n') + "+%7Bext%7D",
         400,
         "Display name is longer than 50 characters"},
        // Thirty accented letters are 60 bytes but 30 characters: the name passes.
        {"POST", "/editextension?number=77", "displayname=" + repeat("%C3%A9", 30) + "&secret=" + std::string(51, 's'),
         400,
         "SIP password is longer than 50 characters"},
        {"GET", "/editextension", "", 400, "21379: Missing extension number"},
        {"POST", "/editextension?number=1%3Brm+-rf+%2F", "displayname=x", 400, "Invalid extension number"},
        {"POST", "/deleteextension", "number=12a", 400, "Invalid extension number"},
        {"POST", "/deleteextension", "number=123456789", 400, "Invalid extension number"},
        {"POST", "/deleteextension", "number=1001%3Bid", 400, "Invalid extension number"},
        {"POST", "/deleteextension", "number=%24(id)", 400, "Invalid extension number"},
        {"POST", "/deleteextension", "", 400, "Invalid extension number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.form);
        auto reply = std::string(c.method) == "POST" ? post(c.target, c.form) : get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.text + "\n");
    }
    EXPECT_FALSE(tools->exists("bin/calls.log"));
    // SetUp doesn't clear this log, so the test looks for the refused text itself and not for a
    // missing file.
    EXPECT_EQ(tools->read("pbx/helpers.log").find("$(id)"), std::string::npos);

    auto unknown = get("/extensionprogress?id=ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, R"({"known":false})");
}

TEST_F(ExtensionPagesTest, ToolFailuresAreShownAndTheServerGoesOn) {
    tools->write("bin/mode", "fail-import");
    // The first digit is changed so that this run doesn't share its id with the one in the range
    // test.
    auto failed = post("/addextension", "extstart=4001&progress=" + std::string(progressId).replace(0, 1, "a"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "generation/import failed: fwconsole bulkimport: exit status 3\n");
    EXPECT_EQ(row("number", "4001"), "");
    Json run = finishedRun(std::string(progressId).replace(0, 1, "a"));
    EXPECT_EQ(run["failed"], true);
    EXPECT_EQ(run["message"], "generation/import failed: fwconsole bulkimport: exit status 3");

    tools->write("bin/mode", "");
    std::string tpl = server->home().home() + "/csv/extension-tpl.csv";
    // Moved back right after the request and before any check, so that later tests find the
    // template again.
    std::filesystem::rename(tpl, tpl + ".away");
    // 4002 has no known password. Without new_secret the save would stop with a 400 before the
    // template is opened.
    auto missing = post("/editextension?number=4002", "displayname=x&new_secret=yes");
    std::filesystem::rename(tpl + ".away", tpl);
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "generation/import failed: open template: open " + tpl + ": no such file or directory\n");

    EXPECT_EQ(get("/extensions").status, 200);
}

TEST_F(ExtensionPagesTest, DeletingShowsProgressThenSendsTheBrowserOn) {
    // Puts 1001 in place first, so that its absence further down is the work of the deletion.
    addStandinDevice(*tools, "pbx", "1001");
    // The answer is a page that follows the run by its id. Success or failure is known only from
    // the run, so even the failing deletion below answers 200.
    auto page = post("/deleteextension", "number=1001");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Deleting 1001…</title>"), std::string::npos);
    EXPECT_NE(page.body.find("Deleting extension 1001…"), std::string::npos);
    std::string id = progressIdOf(page.body);
    ASSERT_NE(id, "");

    Json run = finishedRun(id);
    EXPECT_EQ(run["failed"], false) << run.dump();
    EXPECT_EQ(run["location"], "/extensions?msg=deleted&ext=1001");
    EXPECT_FALSE(tools->exists("pbx/devices/1001"));
    EXPECT_FALSE(tools->exists("pbx/users/1001"));
    // The php helper removes the device, so the reload is the only fwconsole call, made from the
    // home directory and not from csv.
    EXPECT_EQ(calls(), "cwd=" + server->home().home() + "\narg=reload\n--\n");
    EXPECT_TRUE(std::filesystem::is_empty(*tools / "tmp"));  // the helper is gone

    // SetUp runs only between tests, so the reload logged above has to be cleared here for the
    // check that none follows the failure.
    std::filesystem::remove(*tools / "bin/calls.log");
    auto failing = post("/deleteextension", "number=666");
    ASSERT_EQ(failing.status, 200);
    id = progressIdOf(failing.body);
    ASSERT_NE(id, "");
    run = finishedRun(id);
    EXPECT_EQ(run["failed"], true);
    EXPECT_EQ(run["location"], "/extensions?msg=delete_failed&ext=666");
    EXPECT_FALSE(tools->exists("bin/calls.log"));  // no reload after a failed deletion
    EXPECT_TRUE(std::filesystem::is_empty(*tools / "tmp"));
}

TEST_F(ExtensionPagesTest, PagesNeedTheSession) {
    // Without a cookie these answer the login form, also with status 200, so the body has to be
    // checked.
    for (const char* target : {"/extensions", "/addextension", "/editextension?number=1",
                               "/extensionprogress?id=0123456789abcdef0123456789abcdef"}) {
        auto reply = httpsRequest("localhost", server->port(), "GET", target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_NE(reply.body.find("name=\"password\""), std::string::npos) << target;
    }
    auto deletion = httpsRequest("localhost", server->port(), "POST", "/deleteextension",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}}, "number=1");
    EXPECT_EQ(deletion.status, 200);  // taken as a login, refused
    EXPECT_NE(deletion.body.find("Invalid username or password"), std::string::npos);
    EXPECT_FALSE(tools->exists("bin/calls.log"));
}

// A hung import is ended inside the listener's own limit for handlers, so the page
// still answers with the run's own message, and the tool's children go with it.
TEST(ExtensionPagesTimeLimitTest, HungImportEndsWithItsOwnMessage) {
    // Has a server and a directory of its own, because the hanging tool and the short handler
    // limit would spoil the other tests.
    ScratchDir tools;
    tools.write("bin/fwconsole", standinFwconsole, 0755);
    tools.write("bin/mode", "hang");
    SuiteServer server;
    // The handler limit is 4000 ms, and the import has to be ended sooner for the page to carry
    // the run's own message.
    server.start({.configMembers = R"(,"admin_username":"boss","admin_password":"pw-123")",
                  .env = {{"TANDREL_FWCONSOLE", tools / "bin/fwconsole"}, {"TANDREL_HTTP_HANDLER_TIMEOUT_MS", "4000"}}});
    ASSERT_TRUE(server.ready()) << server.failure;
    server->home().writeFile(server->home().home() + "/csv/extension-tpl.csv", plainTemplate);
    const auto session = console_test::consoleLogin(server->port());
    const std::string& cookie = session.cookie;

    auto begin = std::chrono::steady_clock::now();
    auto added = httpsRequest("localhost", server->port(), "POST", "/addextension",
                              {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
                              "extstart=5001&form_token=" + session.formToken);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
    EXPECT_EQ(added.status, 500);
    std::string home = server->home().home();
    // The text names five minutes although the run was stopped within 4 seconds here.
    EXPECT_EQ(added.body, "generation/import failed: fwconsole bulkimport: timed out after 5m0s running " +
                              (tools / "bin/fwconsole") + " [bulkimport --type=extensions " + home +
                              "/csv/bulk_import.csv]\n");
    // The process that the hanging tool started. It may take a moment to go, so the test looks up
    // to 100 times, 20 ms apart, which is 2 seconds.
    pid_t child = std::stoi(tools.read("bin/child.pid"));
    for (int i = 0; i < 100 && processAlive(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(processAlive(child));
    EXPECT_EQ(httpsRequest("localhost", server->port(), "GET", "/extensions", {{"Cookie", cookie}}).status, 200);
}
