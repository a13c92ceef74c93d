// The "/api" envelope and dispatcher in the real binary: what each kind of bad request
// gets back, the reply conventions, and the two types the dispatcher answers itself.
#include "tests/api/api_fixture.h"

#include "api/api_page.h"
#include "cloud/aes.h"
#include "tests/support/certs.h"
#include "tests/support/child_process.h"

#include <future>
#include <thread>

namespace {

// Sends good and bad requests to a running server over HTTPS and compares the replies, often byte
// for byte. The fixture's tests share one server, held in a static member and started once for the
// suite with extension 1001 in its database and its PBX configuration. They only read from it, so
// they can run in any order. A failed start is stored as text, and SetUp then fails each test with
// it. The worker test at the end needs a server setting of its own and a locked table, so it
// starts a separate server.
class ApiPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ApiServerOptions options;
        options.seedSql =
            "INSERT INTO extensions (number, displayname, secret, public) VALUES ('1001', 'Ann <1001>', 's3cret', 'yes')";
        options.endpoints = {{"1001", "Ann & Co <1001>"}};
        api.start(options);
    }
    static void TearDownTestSuite() { api.stop(); }
    void SetUp() override { ASSERT_TRUE(api.ready()) << api.failure; }

    static inline SuiteServer api;
};

// Gives only the value that belongs inside the "data" string, so a case can write the JSON around
// it by hand; apiEnvelope returns a whole body instead.
std::string encrypted(const std::string& plaintext) {
    return *AesEncrypt(plaintext, CloudSim::defaultKey, CloudSim::defaultIv);
}

// Failures fall into three groups by how far the request gets. A body that is not an object with a
// text "data" gets 501, data that cannot be decrypted gets an empty body, and a plaintext that is
// not an object with a known type gets 500. The HTTP status is 200 in all of them, so a client has
// to look at the body.
TEST_F(ApiPageTest, BadEnvelopesAndPlaintextsGetTheirStatus) {
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        int httpStatus;
        std::string reply;  // the whole body
    };
    const std::string status500 = "{\"statusCode\":500}\n";
    const std::string status501 = "{\"statusCode\":501}\n";
    // "fifteen bytes!!" is valid base64 content of 15 bytes, one short of an AES block, so it
    // passes the decoding that "***" fails and is refused at decryption.
    const std::vector<Case> cases = {
        {"GET without a body", "GET", "", 200, status501},
        {"OPTIONS preflight", "OPTIONS", "", 200, status501},
        {"not JSON", "POST", "data=1", 200, status501},
        {"an array", "POST", "[\"data\"]", 200, status501},
        {"no data", "POST", "{\"date\":\"x\"}", 200, status501},
        {"data a number", "POST", "{\"data\":12}", 200, status501},
        {"bad base64", "POST", "{\"data\":\"***\"}", 200, ""},
        {"length not a multiple of 16", "POST", "{\"data\":\"" + encodeBase64("fifteen bytes!!") + "\"}", 200, ""},
        {"empty data", "POST", "{\"data\":\"\"}", 200, ""},
        {"plaintext an array", "POST", "{\"data\":\"" + encrypted("[]") + "\"}", 200, status500},
        {"plaintext null", "POST", "{\"data\":\"" + encrypted("null") + "\"}", 200, status500},
        {"plaintext not JSON", "POST", "{\"data\":\"" + encrypted("type=PING") + "\"}", 200, status500},
        {"no type", "POST", apiEnvelope("{\"exten\":\"1001\"}"), 200, status500},
        {"type a number", "POST", apiEnvelope("{\"type\":7}"), 200, status500},
        {"lower-case type", "POST", apiEnvelope("{\"type\":\"ping\"}"), 200, status500},
        {"type with a trailing space", "POST", apiEnvelope("{\"type\":\"PING \"}"), 200, status500},
        {"unknown type", "POST", apiEnvelope("{\"type\":\"DROP TABLE users\"}"), 200, status500},
        {"other members ignored", "POST", "{\"data\":\"" + encrypted("{\"type\":\"PING\"}") + "\",\"x\":[1]}", 200,
         "{\"statusCode\":200}\n"},
    };
    for (const Case& c : cases) {
        HttpsResult result = httpsRequest("localhost", api->port(), c.method, "/api", {}, c.body);
        EXPECT_EQ(result.status, c.httpStatus) << c.name << " " << result.error;
        EXPECT_EQ(result.body, c.reply) << c.name;
        // Checked for the empty replies too: without this header a browser would withhold the
        // response from a page of another origin.
        EXPECT_EQ(result.header("access-control-allow-origin"), "*") << c.name;
    }
}

TEST_F(ApiPageTest, RequiredMembersOfTheWrongKindAreRefused) {
    // A number is not converted to text: exten 1001 as a number is refused here, although "1001"
    // as text names an extension this server has.
    const std::vector<Json> refused = {
        {{"type", "GET_EXTENSION"}},
        {{"type", "GET_EXTENSION"}, {"exten", 1001}},
        {{"type", "INBOX_MORE"}, {"username", nullptr}},
        {{"type", "MESSAGES_MORE"}, {"username", "a@x.test"}},
        {{"type", "CDR_MORE"}, {"username", true}},
        {{"type", "TYPEAHEAD_CONTACTS"}, {"q", "a"}},
        {{"type", "TYPEAHEAD_EXTENSIONS"}, {"username", "a@x.test"}, {"q", Json::array()}},
        {{"type", "GET_MY_EXTENSIONS"}, {"exten", Json::object()}},
        {{"type", "DISJOIN"}},
        {{"type", "GET_MYHOMEPAGEURL"}, {"username", 5}},
        {{"type", "assign_or_add_extension"}, {"username", "a"}, {"exten", ""}},
        // NEW_MESSAGE: all six present, message/from/to not empty, the rest texts.
        {{"type", "NEW_MESSAGE"}, {"username", "a"}, {"from", "a"}, {"to", "b"}, {"roomid", ""}, {"message", "hi"}},
        {{"type", "NEW_MESSAGE"}, {"username", "a"}, {"from", "a"}, {"to", "b"}, {"roomid", ""}, {"message", ""},
         {"attachment", ""}},
        {{"type", "NEW_MESSAGE"}, {"username", "a"}, {"from", ""}, {"to", "b"}, {"roomid", ""}, {"message", "hi"},
         {"attachment", ""}},
        {{"type", "NEW_MESSAGE"}, {"username", "a"}, {"from", "a"}, {"to", "b"}, {"roomid", 3}, {"message", "hi"},
         {"attachment", ""}},
    };
    // The whole reply is compared, so a refusal that also carried data or an error text would
    // fail.
    for (const Json& request : refused) EXPECT_EQ(api->call(request), Json({{"statusCode", 500}})) << request.dump();
}

TEST_F(ApiPageTest, PingAndGetExtension) {
    HttpsResult ping = postApi(api->port(), "{\"type\":\"PING\"}");
    EXPECT_EQ(ping.body, "{\"statusCode\":200}\n");
    EXPECT_EQ(ping.header("access-control-allow-origin"), "*");

    // The record in field order, the secret included, '<' '>' '&' escaped.
    HttpsResult found = postApi(api->port(), R"({"type":"GET_EXTENSION","exten":"1001"})");
    // The row and the endpoint merge: displayname comes from the endpoint's callerid, replacing
    // the seeded 'Ann <1001>', while secret and public keep their seeded values. The sync sets
    // "ver", so its value is taken from a second request; this works because nothing changes the
    // extension between the two.
    EXPECT_EQ(found.body, "{\"data\":{\"number\":\"1001\",\"displayname\":\"Ann \\u0026 Co \\u003c1001\\u003e\","
                          "\"email\":\"\",\"status\":\"\",\"contacts\":\"\",\"source\":\"\",\"secret\":\"s3cret\","
                          "\"devicetype\":\"\",\"public\":\"yes\",\"webrtc\":\"\",\"media_encryption\":\"\","
                          "\"direct_media\":\"\",\"canblock\":\"\",\"canunlist\":\"\",\"canaddlist\":\"\","
                          "\"candial\":\"\",\"ver\":\"" +
                              api->call({{"type", "GET_EXTENSION"}, {"exten", "1001"}})["data"]["ver"].get<std::string>() +
                              "\"},\"statusCode\":200}\n");
    // The number must match exactly: a prefix, a trailing space and an empty text find nothing,
    // and they get the same 500 as a malformed request.
    for (const char* missing : {"1002", "100", "1001 ", ""})
        EXPECT_EQ(api->call({{"type", "GET_EXTENSION"}, {"exten", missing}}), Json({{"statusCode", 500}})) << missing;
}

TEST_F(ApiPageTest, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
    // A 10 MB body is answered from its header alone, before any of it is sent.
    TlsTestConnection connection;
    ASSERT_TRUE(connection.open("localhost", api->port())) << connection.error();
    // The blank line ends the header and no body follows, so a server that waited for the 10485760
    // bytes would let the ten-second read below run out.
    ASSERT_TRUE(connection.send("POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10485760\r\n\r\n"));
    HttpsResult refused = connection.readResponse(std::chrono::seconds(10));
    EXPECT_EQ(refused.status, 413) << refused.error;
    // A body just under the limit is read and answered as any other.
    std::string padded = apiEnvelope("{\"type\":\"PING\"}");
    // The member goes in before the closing brace. It adds 8 characters before the padding and 1
    // after it, so the body ends up at size + 9 + (limit - size - 16) = limit - 7 bytes. The
    // server ignores the extra member.
    padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(apiBodyLimit - padded.size() - 16, 'p') + "\"");
    EXPECT_EQ(postApiBody(api->port(), padded).body, "{\"statusCode\":200}\n");
}

struct ToolRun {
    // Empty if the tool gave no exit status in time; an empty optional equals no number, so the
    // status checks then fail.
    std::optional<int> status;
    std::string out, err;
};

ToolRun runApiclient(std::vector<std::string> args) {
    ChildProcess tool({.program = std::string(TANDREL_BINARY_DIR) + "/tools/apiclient", .args = std::move(args)});
    ToolRun run;
    // The output is read after the wait, so that it is complete when the tests compare it.
    run.status = tool.waitForExit(std::chrono::seconds(30));
    run.out = tool.stdoutText();
    run.err = tool.stderrText();
    return run;
}

TEST_F(ApiPageTest, TheApiclientToolSendsWhatTheAppsSend) {
    const std::string port = std::to_string(api->port());
    // The tool needs this file to accept the server's certificate, which the test CA signed.
    const std::string ca = testCertificates().caFile;
    ToolRun ping = runApiclient({"--port", port, "--cacert", ca, "PING"});
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_EQ(ping.out, "{\"statusCode\":200}\n");
    ToolRun extension = runApiclient({"--port", port, "--cacert", ca, "GET_EXTENSION", R"({"exten":"1001"})"});
    EXPECT_NE(extension.out.find("\"number\":\"1001\""), std::string::npos) << extension.out << extension.err;

    // Other key material: the server cannot decrypt and says nothing.
    ToolRun wrongKey = runApiclient({"--port", port, "--cacert", ca, "--key", "0123456789abcdef", "PING"});
    // Status 1 means the exchange failed and 2, further down, that the arguments were unusable.
    // Standard output stays empty on failure, so a script never takes an error text for a reply.
    EXPECT_EQ(wrongKey.status, 1);
    EXPECT_EQ(wrongKey.out, "");
    EXPECT_NE(wrongKey.err.find("could not decrypt"), std::string::npos) << wrongKey.err;
    // The certificate is always checked: the system's CAs do not know the test CA.
    ToolRun unverified = runApiclient({"--port", port, "PING"});
    EXPECT_EQ(unverified.status, 1);
    EXPECT_EQ(unverified.out, "");
    ToolRun badMembers = runApiclient({"--port", port, "--cacert", ca, "PING", "[1]"});
    EXPECT_EQ(badMembers.status, 2);
}

// With the one API worker held by a request waiting on the database, the types memory
// answers are still answered at once, while another database type waits its turn.
TEST(ApiPageWorkers, MemoryAnswersWhileTheOnlyWorkerWaitsOnTheDatabase) {
    ApiServerOptions options;
    options.seedSql =
        "INSERT INTO extensions (number, displayname, public) VALUES ('1001', 'Ann', 'yes');"
        "INSERT INTO users (username, email, name) VALUES ('alice', 'alice@x.test', 'Alice');"
        "INSERT INTO userextensions (username, extension) VALUES ('alice', '1001')";
    options.endpoints = {{"1001", "Ann <1001>"}};
    // With a single worker, one blocked request is enough to hold up every other request that
    // needs a worker.
    options.env = {{"TANDREL_API_WORKERS", "1"}};
    ApiServer server(options);
    const unsigned short port = server.port();
    const std::string inbox = R"({"type":"INBOX_MORE","username":"alice"})";
    // Shows that the request succeeds while the table is free, so the later wait can be put down
    // to the lock.
    ASSERT_EQ(apiCall(port, Json::parse(inbox)).value("statusCode", 0), 200);

    // The inbox table locked by another session for a few seconds (the directory's pages
    // read none of it).
    const std::string database = server.home().database();
    // All three statements must run in one session, because a table lock belongs to its session
    // and is gone when that ends. The sleep sets how long the checks below have: they must finish
    // within those 5 seconds.
    std::thread locker([&] { server.sql("LOCK TABLES inbox WRITE; SELECT SLEEP(5); UNLOCK TABLES"); });
    // Polls up to 200 times, 25 ms apart, so for about 5 seconds. The filter on the database name
    // keeps sessions of other databases out of the count.
    auto waitForProcess = [&](const std::string& condition) {
        for (int tries = 0; tries < 200; ++tries) {
            if (queryTestSql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + database +
                             "' AND " + condition) != "0\n")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    // Once the sleep is running, the LOCK TABLES before it has succeeded. This is EXPECT and not
    // ASSERT because returning early would destroy a thread not yet joined, which ends the
    // process.
    EXPECT_TRUE(waitForProcess("INFO LIKE 'SELECT SLEEP%'"));
    auto held = std::async(std::launch::async, [&] { return postApi(port, inbox); });
    // The second request may only go out once the first is seen waiting on the lock; otherwise it
    // could reach the worker first.
    EXPECT_TRUE(waitForProcess("STATE LIKE 'Waiting for table%'"));
    auto queued = std::async(std::launch::async, [&] { return postApi(port, inbox); });

    for (const Json& request : {Json{{"type", "PING"}}, Json{{"type", "GET_EXTENSION"}, {"exten", "1001"}},
                                Json{{"type", "MORE_EXTENSIONS"}, {"skip", 0}, {"page_num", 1}},
                                Json{{"type", "MORE_MYCONTACT_EXTENSIONS"}, {"username", "alice"}, {"skip", 0}}}) {
        EXPECT_EQ(apiCall(port, request).value("statusCode", 0), 200) << request.dump();
        // A zero wait only asks whether the reply has come. Still pending after each answer, both
        // requests prove that the answer did not have to wait for the worker.
        EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << request.dump();
        EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << request.dump();
    }
    // Joining waits for the unlock, after which the worker can finish the held request and then
    // the queued one; both must succeed, late but not lost.
    locker.join();
    EXPECT_EQ(parseJson(held.get().body).value_or(Json()).value("statusCode", 0), 200);
    EXPECT_EQ(parseJson(queued.get().body).value_or(Json()).value("statusCode", 0), 200);
}

}  // namespace
