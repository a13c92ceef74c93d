// Attacks on the listener and its worker pools through the real binary. Each attack
// runs while other clients are timed: they must still be served, each request within a
// generous bound, and the attack must get the refusals its limits give.
#include "tests/api/api_fixture.h"
#include "tests/support/https_client.h"
#include "tests/support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* adminMembers = R"(,"admin_username":"boss","admin_password":"pw-123")";
const std::string formType = "application/x-www-form-urlencoded";

// The same round of an attack on several threads, over and over until it goes out of
// scope; a round that loops itself watches the flag it is given.
class Attack {
public:
    Attack(int threads, std::function<void(const std::atomic<bool>& stop)> round) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, round] {
                while (!stop_) round(stop_);
            });
    }
    ~Attack() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A probe gives an empty text when it was served as it should be, else what went wrong.
using Probe = std::function<std::string()>;

struct ProbeFigures {
    std::chrono::milliseconds worst{0};
    int runs = 0;
    std::vector<std::string> failures;
};

// Generous for a loaded machine and a sanitizer build; before the mends these attacks
// held probes for 6 to 9 s, or refused them.
constexpr auto slowestServed = 2500ms;

// Runs the probes one after another for the period, timing each run.
ProbeFigures probeFor(std::chrono::milliseconds period, const std::vector<std::pair<std::string, Probe>>& probes) {
    ProbeFigures figures;
    auto end = Clock::now() + period;
    while (Clock::now() < end) {
        for (const auto& [name, probe] : probes) {
            auto start = Clock::now();
            std::string failure = probe();
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            figures.worst = std::max(figures.worst, took);
            ++figures.runs;
            if (!failure.empty()) figures.failures.push_back(name + ": " + failure);
            if (took > slowestServed) figures.failures.push_back(name + " took " + std::to_string(took.count()) + " ms");
        }
        std::this_thread::sleep_for(50ms);
    }
    return figures;
}

std::string expectStatus(const HttpsResult& result, int status) {
    if (result.status == status) return {};
    return "status " + std::to_string(result.status) + " " + result.error + " " + result.body.substr(0, 200);
}

// The console's login page, as a browser from `from` asks for it.
Probe loginPage(unsigned short port, std::string from = "127.0.0.1") {
    return [port, from] { return expectStatus(httpsRequestFrom(from, "127.0.0.1", port, "GET", "/login"), 200); };
}

// "PING" from a client behind the trusted proxy on 127.0.0.1, with an address of its own.
Probe apiPing(unsigned short port) {
    return [port] {
        HttpsResult reply = postApi(port, R"({"type":"PING"})", {{"X-Forwarded-For", "198.51.100.7"}});
        if (reply.body != "{\"statusCode\":200}\n") return expectStatus(reply, 0);
        return std::string();
    };
}

// A message an app sends and its answer, passing over whatever the hub broadcasts.
Probe appRoundTrip(WsTestClient& app) {
    return [&app] {
        if (!app.send(R"({"type":"AWAKE_STATUS","status":"1","device_token":"probe-token-nobody-registers"})"))
            return std::string("send failed");
        for (;;) {
            std::string frame = app.nextText(20s);
            if (frame == "<none>") return std::string("no answer");
            if (frame == R"({"type":"AWAKE_STATUS 200"})") return std::string();
        }
    };
}

void expectServed(const ProbeFigures& figures) {
    EXPECT_GT(figures.runs, 10);
    EXPECT_TRUE(figures.failures.empty()) << figures.failures.size() << " failed, the first: " << figures.failures.front();
    std::cout << "probes: " << figures.runs << " runs, the slowest " << figures.worst.count() << " ms\n";
}

std::unique_ptr<WsTestClient> connectedApp(unsigned short port) {
    auto app = std::make_unique<WsTestClient>();
    EXPECT_TRUE(app->connect(port)) << app->error();
    EXPECT_EQ(app->nextText(), R"({"type":"PING"})");
    return app;
}

// One form a browser could post to the console, and how the listener answers it.
struct FormCase {
    std::string what;
    std::string path;
    std::string contentType;
    std::string body;
    int status;
};

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(ListenerUnderAttack, FormFloodsNeitherStallOthersNorCountAsFailedLogins) {
    ApiServerOptions options;
    options.configMembers = adminMembers;
    ApiServer server(options);
    const unsigned short port = server.port();
    auto app = connectedApp(port);

    // Two senders of large "a&a&..." forms to the pages that take a login.
    const std::string flood = repeated("a&", 4 * 1024 * 1024);
    {
        std::atomic<int> round{0};
        Attack attack(2, [&](const std::atomic<bool>&) {
            const char* path = round++ % 2 ? "/login" : "/";
            httpsRequest("127.0.0.1", port, "POST", path, {{"Content-Type", formType}}, flood);
        });
        expectServed(probeFor(6s, {{"app", appRoundTrip(*app)}, {"api", apiPing(port)}, {"login", loginPage(port)}}));
    }

    const std::string boundary = "----attack";
    std::string manyParts;
    for (int i = 0; i < 1001; ++i)
        manyParts += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    manyParts += "--" + boundary + "--\r\n";
    const std::vector<FormCase> cases = {
        {"too many form fields", "/login", formType, "username=boss&password=wrong" + repeated("&a", 1000), 400},
        {"too many fields on the catch-all", "/", formType, repeated("a=1&", 1001), 400},
        {"too many multipart parts", "/login", "multipart/form-data; boundary=" + boundary, manyParts, 400},
        {"too many query fields", "/login?" + repeated("q&", 1001), formType, "username=boss&password=wrong", 400},
    };
    for (int round = 0; round < 5; ++round) {
        // A body over the default limit is refused before it is sent.
        for (const char* path : {"/login", "/"})
            EXPECT_EQ(httpsPostHeaderOnly("127.0.0.1", port, path, formType, 2 * 1024 * 1024).status, 413) << path;
        for (const FormCase& c : cases) {
            HttpsResult reply = httpsRequest("127.0.0.1", port, "POST", c.path, {{"Content-Type", c.contentType}}, c.body);
            EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.error << " " << reply.body.substr(0, 200);
        }
    }
    // None of those reached the login check, so none counts as a failed login.
    HttpsResult login = httpsRequest("127.0.0.1", port, "POST", "/login", {{"Content-Type", formType}},
                                     "username=boss&password=pw-123");
    EXPECT_EQ(login.status, 303) << login.body.substr(0, 300);
    EXPECT_EQ(login.header("location"), "/");
}

// A plain TCP connection from 127.0.0.1 that sends nothing; -1 when it cannot be made.
int connectBare(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closedByServer(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Bare connections that never send a byte, reopened as soon as the server closes
// them, on a thread of their own.
class BareConnectionFlood {
public:
    BareConnectionFlood(unsigned short port, int count) : sockets_(count, -1) {
        thread_ = std::thread([this, port] {
            while (!stop_) {
                for (int& fd : sockets_) {
                    if (fd >= 0 && closedByServer(fd)) {
                        ::close(fd);
                        fd = -1;
                    }
                    if (fd < 0) fd = connectBare(port);
                }
                std::this_thread::sleep_for(200ms);
            }
            for (int fd : sockets_)
                if (fd >= 0) ::close(fd);
        });
    }
    ~BareConnectionFlood() {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<int> sockets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ListenerUnderAttack, BareConnectionsFromOneAddressLeaveRoomForOthersAndItsApps) {
    ApiServerOptions options;
    options.env = {{"TANDREL_MAX_CONNECTIONS", "300"},
                   {"TANDREL_MAX_HTTP_CONNECTIONS_PER_ADDRESS", "40"},
                   {"TANDREL_HTTP_HANDSHAKE_TIMEOUT_MS", "1000"}};
    ApiServer server(options);
    const unsigned short port = server.port();
    // More apps on 127.0.0.1 than its cap of HTTP connections: WebSockets are held to the
    // high cap only.
    std::vector<std::unique_ptr<WsTestClient>> apps;
    for (int i = 0; i < 60; ++i) apps.push_back(connectedApp(port));

    {
        BareConnectionFlood flood(port, 300);
        std::this_thread::sleep_for(1s);
        expectServed(probeFor(6s, {{"login from 127.0.0.2", loginPage(port, "127.0.0.2")},
                                   {"app on 127.0.0.1", appRoundTrip(*apps.front())}}));
    }
    // Once the flood is over, a connection that never speaks TLS is closed after the
    // handshake limit, not after the much longer header limit.
    std::this_thread::sleep_for(1500ms);
    int silent = connectBare(port);
    ASSERT_GE(silent, 0);
    auto opened = Clock::now();
    while (!closedByServer(silent) && Clock::now() - opened < 15s) std::this_thread::sleep_for(20ms);
    auto lived = Clock::now() - opened;
    EXPECT_GT(lived, 500ms);  // it had a slot, and lost it to the limit
    EXPECT_LT(lived, 5s);
    ::close(silent);
    for (auto& app : apps) {
        EXPECT_EQ(appRoundTrip(*app)(), "");
        EXPECT_FALSE(app->closedByPeer());
    }
}

TEST(ListenerUnderAttack, ADescriptorLimitBelowTheConnectionCapIsAClearStartupError) {
    CloudSim cloud;
    TestHome home;
    home.writeUsableConfig();
    TandrelOptions options;
    options.cloudUrl = cloud.baseUrl();
    options.ipLookupUrl = cloud.ipLookupUrl();
    options.openFileLimit = 2000;
    options.env["TANDREL_MAX_CONNECTIONS"] = "5000";
    TandrelServer server(home, options);
    EXPECT_EQ(server.waitForExit(60s), 2);
    const std::string errors = server.process().stderrText();
    EXPECT_NE(errors.find("descriptor limit: 5000 connections"), std::string::npos) << errors;
    EXPECT_NE(errors.find("the hard limit is 2000"), std::string::npos) << errors;

    // The default cap shrinks to what the limit holds instead.
    TestHome fitting;
    fitting.writeUsableConfig();
    options.env.clear();
    TandrelServer fitted(fitting, options);
    EXPECT_TRUE(fitted.waitUntilServing()) << fitted.process().stderrText();
}

TEST(ListenerUnderAttack, AnApiFloodFromOneAddressLeavesTheConsoleAppsAndOtherClientsServed) {
    // Call history over 200,000 call records, a whole-table scan for every request.
    const std::string cdrDb = uniqueTestDatabaseName() + "_cdr";
    ASSERT_TRUE(runTestSql("CREATE DATABASE `" + cdrDb + "`; USE `" + cdrDb +
                           "`; CREATE TABLE cdr (calldate datetime NOT NULL, clid varchar(80) NOT NULL DEFAULT '', "
                           "src varchar(80) NOT NULL DEFAULT '', dst varchar(80) NOT NULL DEFAULT '', "
                           "duration int NOT NULL DEFAULT 0, billsec int NOT NULL DEFAULT 0, "
                           "disposition varchar(45) NOT NULL DEFAULT '', uniqueid varchar(32) NOT NULL DEFAULT '', "
                           "sequence int NOT NULL DEFAULT 0, KEY calldate (calldate), KEY dst (dst)); "
                           "INSERT INTO cdr (calldate, src, dst, disposition, uniqueid, sequence) "
                           "SELECT NOW() - INTERVAL seq MINUTE, 1000 + seq % 5000, IF(seq % 10, 1000 + seq % 7000, '201'), "
                           "'ANSWERED', CONCAT('1700000000.', seq DIV 2), seq % 2 FROM seq_0_to_199999"));
    struct DropCdr {
        std::string name;
        ~DropCdr() { runTestSql("DROP DATABASE IF EXISTS `" + name + "`"); }
    } dropCdr{cdrDb};

    ApiServerOptions options;
    options.configMembers = adminMembers;
    options.seedSql = "INSERT INTO users (username, email, name) VALUES ('alice', 'alice@x.test', 'Alice');"
                      "INSERT INTO userextensions (username, extension) VALUES ('alice', '201')";
    options.env = {{"TANDREL_CDR_DB", cdrDb}, {"TANDREL_API_WORKERS", "4"}, {"TANDREL_API_REQUESTS_PER_ADDRESS", "8"}};
    ApiServer server(options);
    const unsigned short port = server.port();
    auto app = connectedApp(port);
    ASSERT_EQ(server.call({{"type", "CDR_MORE"}, {"username", "alice"}, {"pagenum", 1}}).value("statusCode", 0), 200);

    // A hundred keep-alive connections from 127.0.0.1, each with one "CDR_MORE" in flight.
    const std::string request = "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: ";
    const std::string envelope = apiEnvelope(R"({"type":"CDR_MORE","username":"alice","pagenum":1})");
    const std::string wire = request + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    std::atomic<int> answered{0}, refused{0}, refusedWithoutRetryAfter{0};
    {
        Attack attack(100, [&](const std::atomic<bool>& stop) {
            TlsTestConnection connection;
            if (!connection.open("localhost", port)) return;
            while (!stop && connection.send(wire)) {
                HttpsResult reply = connection.readResponse(60s);
                if (reply.status == 200) {
                    ++answered;
                } else if (reply.status == 503) {
                    ++refused;
                    if (reply.header("retry-after") != "1") ++refusedWithoutRetryAfter;
                    // A hundred requests in play, as in the flood of slow requests this is
                    // about, rather than a flood of refusals.
                    std::this_thread::sleep_for(100ms);
                } else {
                    break;
                }
            }
        });
        std::this_thread::sleep_for(1s);
        expectServed(probeFor(8s, {{"login", loginPage(port)}, {"app", appRoundTrip(*app)}, {"api", apiPing(port)}}));
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(refusedWithoutRetryAfter, 0);
}

}  // namespace
