// The HTTPS listener in-process: routes, static files, failures and time-outs.
#include "net/connection_slot.h"
#include "net/server.h"

#include "core/settings.h"
#include "core/state.h"
#include "net/routes.h"
#include "net/websocket_upgrade.h"
#include "tests/support/certs.h"
#include "tests/support/https_client.h"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed by the end of the statement and can be served as
// soon as this returns.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The exclusive state lock is held until return, so code that reads the config under the same lock
// never sees a half-made change.
void setConfig(const std::string& key, const std::string& value) {
    auto lock = lockStateExclusive();
    coreState().config[key] = value;
}

// Routes the tests put on the table, restored afterwards so other tests see the table
// as it was.
const std::vector<std::string> testPaths = {"/",     "/settings/test-email", "/throws", "/cors",
                                            "/echo", "/users",               "/big",    "/stuck"};

// A response far larger than the socket buffers on both ends, so a client that never
// reads leaves the server's write pending.
constexpr std::size_t bigResponseSize = 64 * 1024 * 1024;

// Releases the handler of /stuck, which otherwise waits (at most 20 s) on its worker.
std::atomic<bool> unstick{false};

// Restores the listener's limits as they were when the test began.
struct RestoreLimits {
    // Reads the limits when the object is constructed, so a test has to declare its RestoreLimits
    // before it calls setHttpLimits. The destructor also runs when a failed ASSERT leaves the test
    // early.
    HttpLimits saved = httpLimits();
    ~RestoreLimits() { setHttpLimits(saved); }
};

// Polls until the condition holds or 20 s have passed.
template <class Condition>
bool eventually(Condition condition) {
    // A steady clock keeps the deadline right if the wall clock is set meanwhile. The condition is
    // tested before the deadline, so it runs at least once and one that already holds returns
    // without sleeping.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One listener serves the whole suite: it is started once on a port the kernel picks, and the
// tests share its route table, limits and settings. A test that changes any of these has to put
// them back or leave a state the others can live with, and a test that counts connections first
// waits for the count to fall to zero.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/tandrel-server-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // The listener is never told where the static folder is, so it finds static/ through the
        // working directory. The old directory is kept for the tear-down, which has to leave the
        // temporary folder before deleting it.
        previousDir = fs::current_path();
        fs::current_path(dir);

        writeFile(dir / "static/hello.txt", "hello static\n");
        writeFile(dir / "static/style.css", "body { color: red; }\n");
        writeFile(dir / "static/noext", "plain words");
        std::string bytes;
        // The byte at offset i is 'a' + i % 26, so the content of a range follows from its
        // offsets: offset 2 holds 'c' and offset 5 holds 'f'. The file is exactly 1000 bytes long,
        // the total that the Content-Range checks expect.
        for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
        writeFile(dir / "static/data.bin.txt", bytes);
        writeFile(dir / "static/sub/a b.txt", "spaced");
        // The angle brackets show whether the folder listing escapes file names before putting
        // them into HTML.
        writeFile(dir / "static/sub/<x>.txt", "angled");
        fs::create_directories(dir / "static/sub/inner");
        writeFile(dir / "static/withindex/index.html", "<html>the index</html>");
        writeFile(dir / "outside/secret.txt", "top secret");
        // Two links lead out of the static folder, one to a file and one to a directory. The
        // relative target is resolved from the folder holding the link, so ../outside is
        // dir/outside. The third link, insidelink, stays within static and has to keep working.
        fs::create_symlink(dir / "outside/secret.txt", dir / "static/outfile");
        fs::create_symlink("../outside", dir / "static/outdir");
        writeFile(dir / "static/inside.txt", "inside");
        fs::create_symlink("inside.txt", dir / "static/insidelink");

        savedSettings = settings();
        Settings changed = savedSettings;
        // Port 0 lets the kernel choose a free port, so the suite does not collide with a listener
        // already on the machine. The number chosen is read back once the server has started.
        changed.httpsPort = 0;
        setSettings(changed);
        // Has to be set before startWSServerTLS, which reads the certificate and key from this
        // folder as it starts.
        setConfig("cert_dir", testCertificates().dir);

        setupRoutes();
        // Saved after setupRoutes has filled the table and before the test handlers replace its
        // entries; the other way round the tear-down would put the test handlers back.
        for (const auto& path : testPaths) savedHandlers[path] = registeredHandler(path);
        registerRoute("/", [](const HttpRequest&, HttpResponse& r) { r.body = "dashboard"; });
        registerRoute("/settings/test-email", [](const HttpRequest&, HttpResponse& r) { r.body = "test-email"; });
        // Sets part of a body before throwing, so the test can show that a half-made answer is
        // replaced by the error text and not sent.
        registerRoute("/throws", [](const HttpRequest&, HttpResponse& r) {
            r.body = "half";
            throw std::runtime_error("boom");
        });
        registerRoute("/cors", [](const HttpRequest& q, HttpResponse& r) {
            enableCors(r);
            r.body = q.method;
        });
        registerRoute("/big", [](const HttpRequest&, HttpResponse& r) { r.body.assign(bigResponseSize, 'x'); });
        // Polls the flag every 10 ms, so it ends soon after unstick is set. Its own 20 s deadline
        // frees the worker even if no test ever sets the flag.
        registerRoute("/stuck", [](const HttpRequest&, HttpResponse& r) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!unstick && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r.body = "late";
        });
        // Joins what the handler sees with bars: method, path, the form value "name", the peer's
        // address and the cookie "c", with "-" when that cookie is absent. One string comparison
        // then checks the whole request record.
        registerRoute("/echo", [](const HttpRequest& q, HttpResponse& r) {
            r.body = q.method + "|" + q.path + "|" + q.formValue("name") + "|" + q.remoteAddress + "|" +
                     q.cookie("c").value_or("-");
        });

        auto started = startWSServerTLS();
        ASSERT_TRUE(started.has_value()) << started.error().message;
        port = httpsListeningPort();
        ASSERT_NE(port, 0);
    }

    static void TearDownTestSuite() {
        // Covers every path in testPaths, so it also undoes the null handler that
        // UnbuiltRoutesAnswer501 leaves on /users.
        for (const auto& [path, handler] : savedHandlers) registerRoute(path, handler);
        setSettings(savedSettings);
        fs::current_path(previousDir);
        // With an error_code the removal reports a failure instead of throwing, so a leftover
        // temporary file cannot fail the suite.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    static HttpsResult get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return httpsRequest("localhost", port, "GET", target, headers);
    }

    static inline fs::path dir;
    static inline fs::path previousDir;
    static inline Settings savedSettings;
    static inline unsigned short port = 0;

public:
    // Public because acceptedSocketOf is a free function and cannot reach the protected port.
    static unsigned short listeningPort() { return port; }
    static inline std::map<std::string, HttpHandler> savedHandlers;
};

TEST_F(ServerTest, StaticFilesWithContentType) {
    auto text = get("/static/hello.txt");
    ASSERT_EQ(text.status, 200) << text.error;
    EXPECT_EQ(text.body, "hello static\n");
    EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(text.header("accept-ranges"), "bytes");
    EXPECT_FALSE(text.header("last-modified").empty());
    // No static answer lets a browser guess another type than the one it is sent with.
    for (const std::string target : {"/static/hello.txt", "/static/noext", "/static/withindex/", "/static/sub/",
                                     "/static/missing.txt", "/static/sub"}) {
        auto answer = get(target);
        EXPECT_NE(answer.status, 0) << target << ": " << answer.error;
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << target;
        // A count of one catches the header being added twice, which a comparison of its value
        // alone could miss.
        EXPECT_EQ(answer.headers.count("x-content-type-options"), 1u) << target;
    }

    EXPECT_EQ(get("/static/style.css").header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(get("/static/noext").header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get("/static/insidelink").body, "inside");

    auto index = get("/static/withindex/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>the index</html>");
    EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");

    auto head = httpsRequest("localhost", port, "HEAD", "/static/hello.txt");
    EXPECT_EQ(head.status, 200) << head.error;
    // A HEAD answer has no body but announces the length a GET would have: "hello static" is 12
    // characters and the newline makes 13.
    EXPECT_EQ(head.header("content-length"), "13");

    EXPECT_EQ(get("/static/missing.txt").status, 404);
    // A folder asked for without its closing slash is redirected and keeps its query. The slash
    // matters because listings use relative links: inner/ seen from /static/sub would lead to
    // /static/inner/ instead of /static/sub/inner/.
    auto folder = get("/static/sub?x=1");
    EXPECT_EQ(folder.status, 301);
    EXPECT_EQ(folder.header("location"), "/static/sub/?x=1");
}

TEST_F(ServerTest, StaticListingWithoutIndex) {
    auto listing = get("/static/sub/");
    ASSERT_EQ(listing.status, 200) << listing.error;
    EXPECT_EQ(listing.header("content-type"), "text/html; charset=utf-8");
    // A name is encoded differently in its two places: the space becomes %20 in the link but stays
    // a space in the text, while < and > become entities in the text. A folder is listed with a
    // slash after its name.
    EXPECT_NE(listing.body.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find("&lt;x&gt;.txt</a>"), std::string::npos) << listing.body;
    EXPECT_NE(listing.body.find("<a href=\"inner/\">inner/</a>"), std::string::npos) << listing.body;
    EXPECT_EQ(listing.body.find("<x>"), std::string::npos);

    // The static folder itself has no index.html, so its root is answered with a listing too.
    auto root = get("/static/");
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find("hello.txt"), std::string::npos);
}

TEST_F(ServerTest, StaticRangesAndConditionalRequests) {
    // Both ends of a range are included, so 2-5 is four bytes, "cdef", out of the 1000.
    auto part = get("/static/data.bin.txt", {{"Range", "bytes=2-5"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "cdef");
    EXPECT_EQ(part.header("content-range"), "bytes 2-5/1000");

    // A range without a start counts from the end: the last 3 of 1000 bytes are offsets 997 to
    // 999.
    auto tail = get("/static/data.bin.txt", {{"Range", "bytes=-3"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("content-range"), "bytes 997-999/1000");
    EXPECT_EQ(tail.body.size(), 3u);

    // The start lies past the last offset, 999, so there is nothing to send. The 416 still tells
    // the client the real size, with * in place of a range.
    auto beyond = get("/static/data.bin.txt", {{"Range", "bytes=5000-"}});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("content-range"), "bytes */1000");

    auto whole = get("/static/data.bin.txt");
    ASSERT_EQ(whole.status, 200);
    std::string modified = whole.header("last-modified");
    // Sends the server's own date back unchanged. An equal date has to count as not modified, and
    // the 304 carries no body.
    auto notModified = get("/static/data.bin.txt", {{"If-Modified-Since", modified}});
    EXPECT_EQ(notModified.status, 304);
    EXPECT_EQ(notModified.body, "");
    // This date is long before the set-up wrote the file, so the file counts as changed and is
    // sent whole.
    auto stale = get("/static/data.bin.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), 1000u);
}

// Tries to get out with plain and percent-encoded dots in both letter cases, an encoded slash, a
// detour through a real subfolder, links that point outside, a doubled slash and a NUL byte.
// Refusing with 400 or 404 is equally good. The bodies are searched as well, for the text of
// secret.txt and for "root:", which an /etc/passwd file contains.
TEST_F(ServerTest, StaticNeverLeavesTheFolder) {
    for (const std::string target : {"/static/../outside/secret.txt", "/static/%2e%2e/outside/secret.txt",
                                     "/static/..%2foutside%2fsecret.txt", "/static/sub/../../outside/secret.txt",
                                     "/static/%2E%2E/%2E%2E/etc/passwd", "/static/outfile", "/static/outdir/secret.txt",
                                     "/static/outdir/", "/static//etc/passwd", "/static/%00"}) {
        auto answer = get(target);
        EXPECT_TRUE(answer.status == 400 || answer.status == 404) << target << " gave " << answer.status;
        EXPECT_EQ(answer.body.find("top secret"), std::string::npos) << target;
        EXPECT_EQ(answer.body.find("root:"), std::string::npos) << target;
    }
}

// A pattern without a closing slash matches that exact path, so /users/ and /settings/ fall
// through to the handler of "/". A pattern with one matches everything below it, so /static/x/y
// belongs to /static/, yet /static without the slash does not.
TEST_F(ServerTest, CatchAllAndExactPaths) {
    EXPECT_EQ(get("/nothing").body, "dashboard");
    EXPECT_EQ(get("/settings/").body, "dashboard");
    EXPECT_EQ(get("/users/").body, "dashboard");
    EXPECT_EQ(get("/static").body, "dashboard");
    EXPECT_EQ(get("/settings/test-email").body, "test-email");
    EXPECT_EQ(routePatternFor("/settings/test-email"), "/settings/test-email");
    EXPECT_EQ(routePatternFor("/settings/"), "/");
    EXPECT_EQ(routePatternFor("/static/x/y"), "/static/");
}

TEST_F(ServerTest, UnbuiltRoutesAnswer501) {
    // A null handler keeps the path in the table but marks it as not built. The request therefore
    // gets a 501 and does not fall through to the dashboard.
    registerRoute("/users", nullptr);
    auto answer = get("/users");
    EXPECT_EQ(answer.status, 501);
    EXPECT_EQ(answer.body, "not implemented\n");
    // /ws without an upgrade, or before the hub is there, is an ordinary route.
    EXPECT_EQ(get("/ws").status, 501);
}

// The handler echoes the method, so the body "OPTIONS" proves that the server passes such a
// request on and does not answer it itself. enableCors adds the allow-origin header without
// allow-methods, and a route that does not call it gets neither.
TEST_F(ServerTest, CorsAndMethodsReachTheHandler) {
    auto options = httpsRequest("localhost", port, "OPTIONS", "/cors");
    EXPECT_EQ(options.status, 200) << options.error;
    EXPECT_EQ(options.body, "OPTIONS");
    EXPECT_EQ(options.header("access-control-allow-origin"), "*");
    EXPECT_EQ(options.headers.count("access-control-allow-methods"), 0u);
    EXPECT_EQ(get("/echo").header("access-control-allow-origin"), "");
}

TEST_F(ServerTest, RequestRecordAsHandlersSeeIt) {
    // "name" is sent twice, as "query" in the URL and as "form+value" in the body. The handler has
    // to see the body's value with its plus turned into a space, and a path without the query,
    // which gives "POST|/echo|form value|...|v".
    auto posted = httpsRequest("localhost", port, "POST", "/echo?name=query",
                               {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "c=v"}},
                               "name=form+value");
    ASSERT_EQ(posted.status, 200) << posted.error;
    // An IPv4 peer on the dual-stack socket shows in dotted form, never as ::ffff:127.0.0.1.
    EXPECT_TRUE(posted.body == "POST|/echo|form value|127.0.0.1|v" || posted.body == "POST|/echo|form value|::1|v")
        << posted.body;
    EXPECT_EQ(posted.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(posted.header("date").empty());
}

TEST_F(ServerTest, ThrowingHandlerGives500AndTheConnectionGoesOn) {
    // Both requests go over one connection, so the second answer shows that the exception neither
    // closed it nor left bytes of the failed answer in the stream.
    TlsTestConnection connection;
    ASSERT_TRUE(connection.open("localhost", port)) << connection.error();
    ASSERT_TRUE(connection.send("GET /throws HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto failed = connection.readResponse(std::chrono::seconds(20));
    EXPECT_EQ(failed.status, 500) << failed.error;
    EXPECT_EQ(failed.body, "Internal Server Error\n");
    ASSERT_TRUE(connection.send("GET /static/hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto next = connection.readResponse(std::chrono::seconds(20));
    EXPECT_EQ(next.status, 200) << next.error;
    EXPECT_EQ(next.body, "hello static\n");
}

TEST_F(ServerTest, OversizedBodyGets413) {
    TlsTestConnection connection;
    ASSERT_TRUE(connection.open("localhost", port)) << connection.error();
    // Declares one byte more than the limit but sends just three. The 413 has to come from the
    // declared length, as a server waiting for the whole body would not answer within the time.
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(httpBodyLimit + 1) + "\r\n\r\nabc"));
    auto answer = connection.readResponse(std::chrono::seconds(20));
    EXPECT_EQ(answer.status, 413) << answer.error;

    // A route with a limit of its own takes more than the listener's, and no more.
    setRouteBodyLimit("/echo", 4 * httpBodyLimit);
    // Takes the raised limit of /echo away again however the test ends, since the route table is
    // shared with the other tests.
    struct Restore {
        ~Restore() { setRouteBodyLimit("/echo", 0); }
    } restore;
    // "name=" takes 5 bytes, so the body is exactly four times the listener's limit, the largest
    // /echo may accept. The request below with one byte more checks the other side of the
    // boundary.
    const std::string roomy = "name=" + std::string(4 * httpBodyLimit - 5, 'n');
    auto taken = httpsRequest("localhost", port, "POST", "/echo", {{"Content-Type", "application/x-www-form-urlencoded"}},
                              roomy);
    EXPECT_EQ(taken.status, 200) << taken.error;
    // The text after "name=" has to stand whole between two bars, which shows that the body was
    // not cut short on its way to the handler.
    EXPECT_NE(taken.body.find("|" + roomy.substr(5) + "|"), std::string::npos) << taken.body.substr(0, 100);
    EXPECT_EQ(httpsPostHeaderOnly("localhost", port, "/echo", "text/plain", 4 * httpBodyLimit + 1).status, 413);
    // /cors has no limit of its own, so the listener's still holds there while the one for /echo
    // is raised.
    EXPECT_EQ(httpsPostHeaderOnly("localhost", port, "/cors", "text/plain", httpBodyLimit + 1).status, 413);
    // Chunked, with no length declared: cut off once it passes the limit.
    TlsTestConnection chunked;
    ASSERT_TRUE(chunked.open("localhost", port)) << chunked.error();
    // Four chunks of a quarter each can at most reach the limit, so the fifth is the one that
    // passes it. The size line before each chunk is in hexadecimal, as chunked encoding requires.
    std::string chunk(httpBodyLimit / 4, 'c');
    std::string wire = "POST /cors HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    for (int i = 0; i < 5; ++i) wire += size + chunk + "\r\n";
    ASSERT_TRUE(chunked.send(wire + "0\r\n\r\n"));
    EXPECT_EQ(chunked.readResponse(std::chrono::seconds(20)).status, 413);
}

TEST_F(ServerTest, ClientsWithoutAWholeHeaderAreDisconnected) {
    RestoreLimits restore;
    HttpLimits limits = httpLimits();
    // Covers both phases before a request is known: the TLS handshake and the wait for a complete
    // header. At 300 ms each, the 10 s that the reads below allow leave ample room on a slow
    // machine.
    limits.handshake = limits.header = std::chrono::milliseconds(300);
    setHttpLimits(limits);

    TcpTestConnection silent;  // never starts TLS: the handshake's own limit
    ASSERT_TRUE(silent.open("127.0.0.1", port));
    EXPECT_TRUE(silent.readUntilClosed(std::chrono::seconds(10)).closed);

    TlsTestConnection silentTls;  // completes the handshake, never sends a request
    ASSERT_TRUE(silentTls.open("localhost", port)) << silentTls.error();
    auto silentOutcome = silentTls.readUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(silentOutcome.closed);
    EXPECT_EQ(silentOutcome.data, "");

    TlsTestConnection partial;
    ASSERT_TRUE(partial.open("localhost", port)) << partial.error();
    // The blank line that ends a header is missing, so the server cannot treat this as a request.
    // It closes without an answer, which is why no data is expected.
    ASSERT_TRUE(partial.send("GET /static/hello.txt HTTP/1.1\r\nHost: localhost\r\n"));
    auto outcome = partial.readUntilClosed(std::chrono::seconds(10));
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.data, "");

    // An idle keep-alive connection is closed the same way after its last answer.
    TlsTestConnection idle;
    ASSERT_TRUE(idle.open("localhost", port)) << idle.error();
    ASSERT_TRUE(idle.send("GET /static/hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(idle.readResponse(std::chrono::seconds(10)).status, 200);
    EXPECT_TRUE(idle.readUntilClosed(std::chrono::seconds(10)).closed);
}

TEST_F(ServerTest, TrickledBodiesAreCutOffWhileOthersAreServed) {
    RestoreLimits restore;
    HttpLimits limits = httpLimits();
    limits.body = std::chrono::milliseconds(500);
    setHttpLimits(limits);

    TlsTestConnection trickle;
    ASSERT_TRUE(trickle.open("localhost", port)) << trickle.error();
    auto start = std::chrono::steady_clock::now();
    // Announces 100 bytes and sends one. The loop adds at most 15 more, so the body is never
    // complete and the handler has nothing to run on.
    ASSERT_TRUE(trickle.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nn"));
    // One byte every 100 ms would take 10 s; the server stops listening after 0.5 s.
    for (int i = 0; i < 15 && trickle.send("a"); ++i) {
        if (i == 0) {
            EXPECT_EQ(get("/static/hello.txt").body, "hello static\n");  // served meanwhile
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto outcome = trickle.readUntilClosed(std::chrono::seconds(15));
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.data, "");  // never answered: the handler did not run
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ServerTest, AResponseNeverReadIsCutOff) {
    RestoreLimits restore;
    HttpLimits limits = httpLimits();
    limits.write = std::chrono::milliseconds(500);
    setHttpLimits(limits);
    // Connections of earlier tests may still be closing. Starting from zero makes the later return
    // to zero mean that this test's own connection was given up.
    ASSERT_TRUE(eventually([] { return openConnectionCount() == 0; })) << openConnectionCount();

    TlsTestConnection reader;
    ASSERT_TRUE(reader.open("localhost", port)) << reader.error();
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Nothing is read: the server gives the connection up on its own.
    EXPECT_TRUE(eventually([] { return openConnectionCount() == 0; })) << openConnectionCount();
    // Whatever had reached the client before the cut can still be read. It has to be less than the
    // 64 MiB of the whole body, or the write would have finished instead of being cut off.
    auto outcome = reader.readUntilClosed(std::chrono::seconds(15));
    EXPECT_TRUE(outcome.closed);
    EXPECT_LT(outcome.data.size(), bigResponseSize);
}

TEST_F(ServerTest, AnOverrunHandlerIsAnswered503) {
    RestoreLimits restore;
    HttpLimits limits = httpLimits();
    limits.handler = std::chrono::milliseconds(300);
    setHttpLimits(limits);
    // Reset before the request because an earlier run in the same process leaves the flag set, and
    // /stuck would then answer at once.
    unstick = false;
    // Frees the worker when a failed ASSERT leaves the test early. Without it the handler would go
    // on waiting for up to 20 s.
    struct Unstick {
        ~Unstick() { unstick = true; }
    } unstickAtEnd;

    TlsTestConnection connection;
    ASSERT_TRUE(connection.open("localhost", port)) << connection.error();
    ASSERT_TRUE(connection.send("GET /stuck HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto answer = connection.readResponse(std::chrono::seconds(15));
    EXPECT_EQ(answer.status, 503) << answer.error;
    // The answer announces the close and the connection then really ends. The request after it is
    // served while /stuck is still waiting, so one stuck handler does not hold up the others.
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_TRUE(connection.readUntilClosed(std::chrono::seconds(10)).closed);
    EXPECT_EQ(get("/static/hello.txt").status, 200);
    // The late answer of the handler goes nowhere.
    unstick = true;
}

TEST_F(ServerTest, ConnectionCapsRefuseTheExtraConnectionWhileOthersAreServed) {
    RestoreLimits restore;
    // The caps below are small, so a connection left from an earlier test would take one of the
    // two slots and get a held connection refused.
    ASSERT_TRUE(eventually([] { return openConnectionCount() == 0; })) << openConnectionCount();
    HttpLimits limits = httpLimits();
    limits.maxConnectionsPerAddress = 2;
    setHttpLimits(limits);

    std::vector<std::unique_ptr<TlsTestConnection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<TlsTestConnection>());
        ASSERT_TRUE(held.back()->open("localhost", port)) << held.back()->error();
    }
    // Waits for the server to count both, so that the next connection is certain to be the third.
    ASSERT_TRUE(eventually([] { return openConnectionCount() == 2; }));
    TlsTestConnection extra;
    EXPECT_FALSE(extra.open("localhost", port));  // closed before the handshake
    ASSERT_TRUE(held[0]->send("GET /static/hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(held[0]->readResponse(std::chrono::seconds(15)).body, "hello static\n");

    // A closed connection gives its slot back.
    held.pop_back();
    // The server frees the slot when it notices that the client has gone, a moment after the
    // client closed. Connecting without this wait could still be refused.
    ASSERT_TRUE(eventually([] { return openConnectionCount() == 1; })) << openConnectionCount();
    TlsTestConnection again;
    EXPECT_TRUE(again.open("localhost", port)) << again.error();

    // The overall cap is its own limit.
    limits.maxConnectionsPerAddress = 100;
    limits.maxConnections = 2;
    setHttpLimits(limits);
    TlsTestConnection beyond;
    EXPECT_FALSE(beyond.open("localhost", port));
}

// The server side of a TCP connection from the client socket `client`, looked up among
// this process's descriptors (the listener runs in the test); -1 until it is accepted.
int acceptedSocketOf(int client) {
    // The IPv6 structure is the larger one, so it holds the address of either family. The port is
    // compared as stored, in network byte order, so it needs no conversion.
    sockaddr_in6 mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    const auto clientPort = reinterpret_cast<sockaddr_in*>(&mine)->sin_port;  // same offset in both families
    // Lists every open descriptor of the process, plain files and the listening socket among them.
    // getpeername fails for whatever is not a connected socket, and those entries are skipped.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage peer{}, local{};
        socklen_t peerLength = sizeof peer, localLength = sizeof local;
        if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        // Both ends have to fit. With the client on port 50000 and the listener on 8443, the
        // accepted socket has peer port 50000 and local port 8443. The client's own descriptor
        // shows the same pair reversed.
        if (reinterpret_cast<sockaddr_in*>(&peer)->sin_port == clientPort &&
            ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == ServerTest::listeningPort())
            return fd;
    }
    return -1;
}

TEST_F(ServerTest, AcceptedConnectionsSendWithoutDelay) {
    // A bare TCP socket is enough because the option is set on accepting, before any TLS is
    // spoken.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The descriptor exists from the kernel's accept on; the listener sets the option
    // when its handler runs a moment later.
    EXPECT_TRUE(eventually([&] {
        // Looked up again on each poll, since the first tries may come before the accept and find
        // -1. noDelay starts at 0, so the option counts as set only when the kernel reports it.
        int accepted = acceptedSocketOf(client), noDelay = 0;
        socklen_t length = sizeof noDelay;
        return accepted >= 0 && ::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 &&
               noDelay == 1;
    }));
    ::close(client);
}

TEST_F(ServerTest, AnUpgradedConnectionCountsUntilItsTlsSessionIsFreed) {
    ASSERT_TRUE(eventually([] { return openConnectionCount() == 0; })) << openConnectionCount();
    // A stand-in hub that keeps the connection without answering.
    static std::mutex keptMutex;
    // Static, so the handler can use it without a capture. The mutex is needed because the handler
    // runs on the listener's side while the test thread looks at the same pointer.
    static std::unique_ptr<WebSocketUpgrade> kept;
    setWebSocketHandler([](WebSocketUpgrade upgrade) {
        std::lock_guard lock(keptMutex);
        kept = std::make_unique<WebSocketUpgrade>(std::move(upgrade));
    });
    struct Restore {
        ~Restore() {
            // The handler is taken off before the kept upgrade is dropped, so that later upgrades
            // are not stored here.
            setWebSocketHandler(nullptr);
            std::lock_guard lock(keptMutex);
            kept.reset();
        }
    } restore;

    TlsTestConnection connection;
    ASSERT_TRUE(connection.open("localhost", port)) << connection.error();
    ASSERT_TRUE(connection.send("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(keptMutex);
        return kept != nullptr;
    }));
    // The HTTP side has handed the connection over by now, yet it still takes up a slot because
    // the kept upgrade owns its stream.
    EXPECT_EQ(openConnectionCount(), 1);
    {
        std::lock_guard lock(keptMutex);
        // The client is still connected here, so the fall to zero comes from freeing the server's
        // TLS session and not from the client going away.
        kept.reset();
    }
    EXPECT_TRUE(eventually([] { return openConnectionCount() == 0; })) << openConnectionCount();
}

TEST_F(ServerTest, WebSocketUpgradesGoToTheHub) {
    const std::string upgrade =
        "GET /ws?x=1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    {
        // No hub is set yet, so even a proper upgrade request gets the 501 of an unbuilt route.
        // The block closes this connection before the hub is put in place.
        TlsTestConnection connection;
        ASSERT_TRUE(connection.open("localhost", port)) << connection.error();
        ASSERT_TRUE(connection.send(upgrade));
        EXPECT_EQ(connection.readResponse(std::chrono::seconds(20)).status, 501);
    }

    setWebSocketHandler([](WebSocketUpgrade upgrade) {
        // async_write returns at once, so the stream and the text have to outlive this handler.
        // The completion lambda holds shared pointers to both, and they are freed when the write
        // is done.
        auto owned = std::make_shared<WebSocketUpgrade>(std::move(upgrade));
        auto reply = std::make_shared<std::string>(
            "HTTP/1.1 418 Teapot\r\nContent-Length: " +
            std::to_string(owned->request.target().size() + owned->remote.address().to_string().size() + 1) +
            "\r\nConnection: close\r\n\r\n" + std::string(owned->request.target()) + " " +
            owned->remote.address().to_string());
        boost::asio::async_write(owned->stream, boost::asio::buffer(*reply),
                                 [owned, reply](boost::beast::error_code, std::size_t) {});
    });
    struct Restore {
        ~Restore() { setWebSocketHandler(nullptr); }
    } restore;

    TlsTestConnection connection;
    ASSERT_TRUE(connection.open("localhost", port)) << connection.error();
    ASSERT_TRUE(connection.send(upgrade));
    auto answer = connection.readResponse(std::chrono::seconds(20));
    EXPECT_EQ(answer.status, 418) << answer.error;
    // The query and the space after it show that the hub gets the target as the client sent it,
    // not just the path.
    EXPECT_NE(answer.body.find("/ws?x=1 "), std::string::npos) << answer.body;
    // An IPv4 address mapped into IPv6 is written in its plain dotted form. A real IPv6 address
    // gets brackets, or the colon before the port could not be told from those of the address.
    EXPECT_EQ(endpointText(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::ffff:192.0.2.1"), 80)),
              "192.0.2.1:80");
    EXPECT_EQ(endpointText(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("2001:db8::5"), 443)),
              "[2001:db8::5]:443");
    // Only the exact path upgrades.
    EXPECT_EQ(get("/wsx").body, "dashboard");
}

TEST_F(ServerTest, StartFailuresAreErrors) {
    // The port is taken by the running listener.
    Settings taken = settings();
    // Asks for the very port the suite's listener holds, so the second start has to fail on
    // binding and return the error instead of throwing.
    taken.httpsPort = port;
    setSettings(taken);
    auto inUse = startWSServerTLS();
    ASSERT_FALSE(inUse.has_value());
    EXPECT_NE(inUse.error().message.find("address already in use"), std::string::npos) << inUse.error().message;

    Settings any = settings();
    // Back to a free port, so the starts that follow can fail on the certificates and not on the
    // port.
    any.httpsPort = 0;
    setSettings(any);
    fs::path certs = dir / "bad-certs";
    // The folder is empty at first, and the error has to name the missing file so that a user
    // knows what to supply.
    fs::create_directories(certs);
    setConfig("cert_dir", certs.string());
    auto missing = startWSServerTLS();
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("certificate.pem"), std::string::npos) << missing.error().message;

    fs::copy_file(testCertificates().certificate, certs / "certificate.pem");
    // Stores the authority's key under the name of the web server's key. Both files now exist and
    // can be read, but the key does not belong to the certificate, and the start has to notice
    // that.
    fs::copy_file(fs::path(testCertificates().dir) / "ca.key", certs / "webserver.key");
    auto mismatch = startWSServerTLS();
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_NE(mismatch.error().message, "");

    // Later tests use the same config, so the good folder is put back. The changed port setting is
    // restored by the tear-down.
    setConfig("cert_dir", testCertificates().dir);
}

// Needs no listener: it works on the route table and calls the handler directly, so it stands
// outside the fixture.
TEST(Routes, TableOrderAndRequestLogging) {
    setupRoutes();
    auto paths = routePaths();
    ASSERT_GE(paths.size(), 38u);
    EXPECT_EQ(paths.front(), "/login");
    // The catch-all comes last, with the static folder just before it, so the more specific paths
    // stand ahead of both.
    EXPECT_EQ(paths[paths.size() - 2], "/static/");
    EXPECT_EQ(paths.back(), "/");

    HttpHandler saved = registeredHandler("/join-approve");
    bool called = false;
    // The lambda refers to a local variable, so the saved handler has to be back in the table
    // before this test returns.
    registerRoute("/join-approve", [&called](const HttpRequest&, HttpResponse&) { called = true; });
    auto request = makeHttpRequest("POST", "/join-approve?id=7", {}, "");
    ASSERT_TRUE(request.has_value());
    HttpResponse response;
    ::testing::internal::CaptureStdout();
    // The handler from routeHandlerFor also prints the log line. The line has the method and the
    // path but not the query, so ?id=7 must not show up in the output.
    routeHandlerFor("/join-approve")(*request, response);
    std::string output = ::testing::internal::GetCapturedStdout();
    registerRoute("/join-approve", saved);
    EXPECT_TRUE(called);
    EXPECT_EQ(output, "📥 POST /join-approve\n");
}

}  // namespace
