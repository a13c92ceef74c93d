// The demo's roads through the real binary, wired as scripts/demo wires them: the
// shipped CSV templates, freepbxsim standing in for fwconsole and php over the PBX
// simulator's files, and the simulator recording its calls in the call-detail table.
// An administrator adds, edits and deletes extensions, and an app reads the history.
#include "tests/console/console_fixture.h"
#include "tests/pkg/scratch_dir.h"
#include "tests/support/api_client.h"
#include "tests/support/cloudsim.h"
#include "tests/support/pbxsim.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_database.h"
#include "tests/support/test_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console_test::contains;
using console_test::formEncode;

// The build may put the program in a directory of its own or straight under tools; the second path
// is returned unchecked.
std::string freepbxsimBinary() {
    std::string inside = std::string(TANDREL_BINARY_DIR) + "/tools/freepbxsim/freepbxsim";
    if (fs::exists(inside)) return inside;
    return std::string(TANDREL_BINARY_DIR) + "/tools/freepbxsim";
}

// The section of a PJSIP file, or "" when the file has none of that name.
std::string section(const std::string& text, const std::string& name) {
    // The brackets are part of the search, so asking for 2101 does not match a section named
    // 12101.
    auto at = text.find("[" + name + "]");
    if (at == std::string::npos) return "";
    // The section ends before the newline that precedes the next header; the last section runs to
    // the end of the text.
    auto end = text.find("\n[", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Brings up the PBX simulator and the server on one scratch installation and logs in to the
// console, so a test starts with a session cookie and form token. Order matters in SetUp: the
// simulator's addresses go into the files and environment the server is started with.
class DemoRoadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The call-detail table gets a database apart from the one TestHome names, so TearDown has
        // to drop it itself.
        cdrDb = uniqueTestDatabaseName() + "_cdr";
        fs::copy(fs::path(TANDREL_SOURCE_DIR) / "install/csv", home.home() + "/csv");
        // Both command names lead to the same binary.
        fs::create_symlink(freepbxsimBinary(), tools / "fwconsole");
        fs::create_symlink(freepbxsimBinary(), tools / "php");
        home.writeFile(home.asterisk() + "/pjsip.endpoint.conf",
                       "[1001]\ntype=endpoint\naors=1001\nauth=1001\ncallerid=Alice <1001>\n");
        home.writeFile(home.asterisk() + "/pjsip.auth.conf", "[1001]\ntype=auth\nusername=1001\npassword=pbx-1001\n");
        home.writeFile(home.asterisk() + "/pjsip.aor.conf", "[1001]\ntype=aor\nmax_contacts=5\n");
        home.writeUsableConfig(console_test::adminMembers);
        // Just the port of these settings is used, so the database name "x" is a filler.
        pbx = std::make_unique<PbxSim>(
            home.asterisk(), std::map<std::string, std::string>{
                                 {"PBXSIM_CDR_DB", "127.0.0.1:" + std::to_string(testDatabaseSettings("x").dbPort) +
                                                       "/" + cdrDb}});
        // Written after the simulator is up, because the file carries its control port.
        tools.write("freepbx.conf", "asterisk_conf_dir=" + home.asterisk() +
                                        "\npbxsim_control=" + std::to_string(pbx->controlPort()) + "\n");
        TandrelOptions options;
        options.cloudUrl = cloud.baseUrl();
        options.ipLookupUrl = cloud.ipLookupUrl();
        options.env = {{"TANDREL_AMI_ADDR", pbx->address()},
                       {"TANDREL_CDR_DB", cdrDb},
                       {"TANDREL_FWCONSOLE", tools / "fwconsole"},
                       {"TANDREL_PHP", tools / "php"},
                       {"TANDREL_FREEPBX_CONF", tools / "freepbx.conf"}};
        server = std::make_unique<TandrelServer>(home, options);
        ASSERT_TRUE(server->waitUntilServing()) << server->process().stderrText();
        console_test::ConsoleSession session = console_test::consoleLogin(static_cast<unsigned short>(server->port()));
        cookie = session.cookie;
        formToken = session.formToken;
        // An empty cookie means the login failed; stopping here keeps the tests from failing later
        // on redirects that have nothing to do with them.
        ASSERT_FALSE(cookie.empty()) << session.loginStatus;
    }
    void TearDown() override {
        // The server goes first, then the simulator, so neither is still running when the
        // call-detail database is dropped.
        server.reset();
        pbx.reset();
        runTestSql("DROP DATABASE IF EXISTS `" + cdrDb + "`");
    }

    // Forms go with the session's form token, as the console's pages send them.
    HttpsResult request(const std::string& method, const std::string& target, const std::string& form = {}) {
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookie}};
        std::string body = form;
        // The token follows the form's own fields after an "&", or stands alone when the form is
        // empty. GET requests go without it.
        if (method == "POST") body += (body.empty() ? "" : "&") + std::string("form_token=") + formToken;
        return httpsRequest("localhost", server->port(), method, target, headers, body);
    }
    std::string pjsip(const std::string& file) { return home.readFile(home.asterisk() + "/" + file); }
    // The directory as the apps page through it.
    Json directoryEntry(const std::string& number) {
        return apiCall(static_cast<unsigned short>(server->port()), {{"type", "GET_EXTENSION"}, {"exten", number}});
    }
    // Polls the deletion's progress until it has finished.
    Json finishedRun(const std::string& page) {
        std::smatch id;
        // The deletion page carries the run's id as 32 hex digits in its script. Without one there
        // is nothing to poll, and the empty Json makes the caller's check fail.
        if (!std::regex_search(page, id, std::regex("var id = \"([0-9a-f]{32})\""))) return Json();
        // 300 tries with 100 ms between them give a run about 30 seconds to finish.
        for (int i = 0; i < 300; ++i) {
            auto run = request("GET", "/extensionprogress?id=" + id[1].str());
            if (run.status == 200 && Json::parse(run.body)["finished"] == true) return Json::parse(run.body);
            std::this_thread::sleep_for(100ms);
        }
        return Json();
    }

    ScratchDir tools;
    CloudSim cloud;
    TestHome home;
    std::string cdrDb;
    std::unique_ptr<PbxSim> pbx;
    std::unique_ptr<TandrelServer> server;
    std::string cookie, formToken;
};

}  // namespace

// Follows two extensions through the console: adding writes the PBX's files and the directory,
// editing one keeps its password, and deleting the other clears it from the files, the list and
// the directory.
TEST_F(DemoRoadsTest, ExtensionsAddedEditedAndDeletedReachThePbxAndTheDirectory) {
    // The range 2101 to 2102 makes two extensions. The name decodes to "Desk {ext}", and {ext}
    // becomes each number, so 2102 is called "Desk 2102".
    auto added = request("POST", "/addextension", "extstart=2101&extend=2102&displayname=Desk+%7Bext%7D&webrtc=yes");
    ASSERT_EQ(added.status, 303) << added.body;
    std::string endpoint = section(pjsip("pjsip.endpoint.conf"), "2102");
    EXPECT_TRUE(contains(endpoint, "callerid=Desk 2102 <2102>")) << endpoint;
    EXPECT_TRUE(contains(endpoint, "transport=0.0.0.0-wss")) << endpoint;
    EXPECT_TRUE(contains(endpoint, "media_encryption=dtls")) << endpoint;
    std::smatch found;
    std::string auth = section(pjsip("pjsip.auth.conf"), "2101");
    // No password was sent, so one of 32 hex digits is expected; it is kept to compare with the
    // file after the edit.
    ASSERT_TRUE(std::regex_search(auth, found, std::regex("password=([0-9a-f]{32})"))) << auth;
    const std::string secret = found[1].str();
    EXPECT_FALSE(section(pjsip("pjsip.aor.conf"), "2101").empty());
    for (const char* number : {"2101", "2102"}) {
        Json entry = directoryEntry(number);
        EXPECT_TRUE(entry.contains("data")) << number << " " << entry.dump();
    }
    std::string list = request("GET", "/extensions").body;
    EXPECT_TRUE(contains(list, "Desk 2101"));
    EXPECT_TRUE(contains(list, "data-reach=\"none\" title=\"Contact status reported by the PBX\">No contact</span>"));

    // An edit with the password box empty keeps the PBX's password.
    auto edited = request("POST", "/editextension?number=2101", "displayname=Front+desk");
    ASSERT_EQ(edited.status, 303) << edited.body;
    auth = section(pjsip("pjsip.auth.conf"), "2101");
    EXPECT_TRUE(contains(auth, "password=" + secret)) << auth;
    EXPECT_TRUE(contains(section(pjsip("pjsip.endpoint.conf"), "2101"), "callerid=Front desk <2101>"));

    auto deleting = request("POST", "/deleteextension", "number=2102");
    // A deletion answers with a page, not a redirect, because it goes on in the background under
    // the id on that page.
    ASSERT_EQ(deleting.status, 200);
    Json run = finishedRun(deleting.body);
    // The finished run names the page to go to next, so this also shows that the deletion
    // succeeded.
    EXPECT_EQ(run["location"], "/extensions?msg=deleted&ext=2102") << run.dump();
    for (const char* file : {"pjsip.endpoint.conf", "pjsip.auth.conf", "pjsip.aor.conf"})
        EXPECT_EQ(section(pjsip(file), "2102"), "") << file;
    EXPECT_FALSE(contains(request("GET", "/extensions").body, "Desk 2102"));
    // An extension the directory does not know gets a reply without "data".
    EXPECT_FALSE(directoryEntry("2102").contains("data"));
}

// Gives alice extension 1001, records three calls that touch it, and reads them back through the
// app's history requests.
TEST_F(DemoRoadsTest, SimulatedCallsReachTheAppsHistory) {
    // This form is multipart, so it bypasses request(), which sends URL-encoded bodies, and has to
    // carry the form token as a field of its own.
    auto user = httpsRequest(
        "localhost", server->port(), "POST", "/adduser",
        {{"Cookie", cookie}, {"Content-Type", "multipart/form-data; boundary=" + console_test::multipartBoundary}},
        console_test::multipartBody(
            {{"username", "alice"}, {"email", "alice@x.test"}, {"name", "Alice"}, {"form_token", formToken}}));
    ASSERT_EQ(user.status, 303) << user.body;
    ASSERT_EQ(request("POST", "/adduserextension", "username=alice&extension=1001&groupid=1").status, 303);
    // Two outgoing calls, one answered and one not; the call after the loop is an unanswered
    // incoming one.
    for (auto [to, disposition] : {std::pair{"1002", "ANSWERED"}, {"1003", "NO ANSWER"}}) {
        Json answer = pbx->recordCall({{"from", "1001"}, {"to", to}, {"disposition", disposition}});
        ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    }
    ASSERT_EQ(pbx->recordCall({{"from", "1002"}, {"to", "1001"}, {"disposition", "NO ANSWER"}}).value("ok", false), true);

    const unsigned short port = static_cast<unsigned short>(server->port());
    Json recent = apiCall(port, {{"type", "CDR_MORE"}, {"username", "alice"}, {"g", "RECENTS"}});
    ASSERT_EQ(recent.value("statusCode", 0), 200) << recent.dump();
    // All three calls count as recent: 1001 to 1002, 1001 to 1003, and 1002 to 1001.
    ASSERT_EQ(recent["data"].size(), 3u) << recent.dump();
    Json missed = apiCall(port, {{"type", "CDR_MORE"}, {"username", "alice"}, {"g", "MISSED"}});
    // Both unanswered calls are listed, the outgoing one to 1003 as well as the incoming one from
    // 1002.
    ASSERT_EQ(missed["data"].size(), 2u) << missed.dump();
    for (const Json& call : missed["data"]) EXPECT_EQ(call["disposition"], "NO ANSWER");
    Json all = apiCall(port, {{"type", "CDR_MORE"}, {"username", "alice"}, {"pagenum", 1}});
    EXPECT_EQ(all.value("total", 0), 3) << all.dump();
    // Joining the two names gives "alice" when exactly one side of the call is hers, so the check
    // holds whichever direction the first row has.
    EXPECT_EQ(all["data"][0].value("src_username", "") + all["data"][0].value("dst_username", ""), "alice");
}
