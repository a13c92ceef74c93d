// The server as a service: /healthz, /readyz and /metrics on its listener, the clean
// stop on SIGTERM, -version and -check-config.
#include "core/log.h"
#include "store/migrations.h"
#include "tests/support/cloudsim.h"
#include "tests/support/https_client.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <thread>

namespace {
using namespace std::chrono_literals;

// The port goes through a cast because httpsRequest takes it as an unsigned short. A test that
// needs another method or extra headers calls httpsRequest itself, since this helper sends
// neither.
HttpsResult get(const TandrelServer& server, const std::string& path) {
    return httpsRequest("localhost", static_cast<unsigned short>(server.port()), "GET", path);
}

// A test keeps its server in a local variable, so the server is destroyed when the test body ends,
// before the fixture's members. That order matters: the server is given URLs of `cloud` and the
// home directory of `home`, and both must outlive it.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { home.writeUsableConfig(); }

    // Arguments passed by a caller replace the default ones, they are not added to them. A test
    // that gives only an environment therefore still logs at the debug level, which the check that
    // probes leave no trace in the log depends on.
    std::unique_ptr<TandrelServer> start(std::map<std::string, std::string> env = {},
                                         std::vector<std::string> args = {"-log", "debug"}) {
        TandrelOptions options;
        options.cloudUrl = cloud.baseUrl();
        options.ipLookupUrl = cloud.ipLookupUrl();
        options.env = std::move(env);
        options.args = std::move(args);
        auto server = std::make_unique<TandrelServer>(home, options);
        // This is an EXPECT because an ASSERT returns without a value and cannot be used in a
        // function that returns one. After a failure the caller still gets the server object and
        // runs on, with the failure recorded.
        EXPECT_TRUE(server->waitUntilServing()) << server->process().stderrText();
        return server;
    }

    CloudSim cloud;
    TestHome home;
};

// Asks every 50 ms, for up to 10 s.
bool pollFor(const std::function<bool()>& seen) {
    // The condition is asked before the first sleep, so one that already holds costs no wait. The
    // 200 rounds of 50 ms make 10 s of sleeping; the time spent in `seen` comes on top.
    for (int i = 0; i < 200; ++i) {
        if (seen()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// /readyz answers 200 once the PBX link is up; the test waits for that first.
bool waitReady(const TandrelServer& server) {
    return pollFor([&] { return get(server, "/readyz").status == 200; });
}

// The exact values checked at the end are the sum of what this test does: one REGISTER, one loss
// of the PBX link and one app still connected. Another registration or another drop added before
// /metrics is read changes them.
TEST_F(ServiceTest, HealthReadinessFollowThePbxLinkAndMetricsCountWhatHappened) {
    auto server = start();
    // On failure the message asks /readyz again, because its body names the part that is down.
    ASSERT_TRUE(waitReady(*server)) << get(*server, "/readyz").body;

    HttpsResult health = get(*server, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(get(*server, "/readyz").body, "ready\n");
    EXPECT_EQ(httpsRequest("localhost", static_cast<unsigned short>(server->port()), "POST", "/healthz").status, 405);

    WsTestClient app;
    ASSERT_TRUE(app.connect(static_cast<unsigned short>(server->port()))) << app.error();
    // The server speaks first on a new connection. Reading the PING here leaves the answer to
    // REGISTER as the next text.
    EXPECT_EQ(app.nextText(), R"({"type":"PING"})");
    ASSERT_TRUE(app.send(R"({"type":"REGISTER","exten":"3001","device_token":"metrics-token-000000000000000000000",)"
                         R"("device_type":"android","username":"jo"})"));
    EXPECT_EQ(app.nextText(), R"({"type":"REGISTER 200"})");

    // The PBX goes away for a while: not ready, naming the part that is down, then back.
    server->pbx()->refuseConnections(3s);
    // The refusal is set before the drop. The other way round, the server could reconnect in
    // between and the 503 might never be seen.
    server->pbx()->dropConnections();
    std::string down;
    // The sleeps add up to 2 s, inside the 3 s in which the PBX refuses connections, and the step
    // is shorter than in pollFor because the state is brief. If no 503 is seen, `down` stays empty
    // and the comparison below fails.
    for (int i = 0; i < 100 && down.empty(); ++i) {
        HttpsResult ready = get(*server, "/readyz");
        if (ready.status == 503) down = ready.body;
        else std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(down, "pbx\n");
    // The link must be up again before the metrics are read, as they are expected to show
    // tandrel_pbx_link_up 1 and one reconnect.
    EXPECT_TRUE(waitReady(*server));

    HttpsResult metrics = get(*server, "/metrics");
    ASSERT_EQ(metrics.status, 200) << metrics.body;
    EXPECT_TRUE(metrics.header("content-type").starts_with("text/plain; version=0.0.4")) << metrics.header("content-type");
    // Entries that end in a number fix the value. Those that stop at a label or a space only need
    // the series to be there, since its value differs from run to run.
    for (const char* line : {
             "tandrel_ws_messages_total{type=\"REGISTER\"} 1",
             "tandrel_ws_message_seconds_count{type=\"REGISTER\"} 1",
             "tandrel_pbx_link_up 1",
             "tandrel_pbx_reconnects_total 1",
             "tandrel_websocket_connections 1",
             "tandrel_apps_registered 1",
             "tandrel_ami_actions_total{action=\"Login\",outcome=\"ok\"}",
             "tandrel_ami_events_total{event=",
             "tandrel_cloud_requests_total{outcome=\"ok\",request=\"registerTdServer\"} 1",
             "tandrel_db_statement_seconds_count ",
             "tandrel_db_connections_max 32",
             "tandrel_calls_handled 0",
             "tandrel_calls_in_progress 0",
             "tandrel_call_outcome_answered 0",
             "tandrel_heap_bytes ",
             "tandrel_open_fds ",
         })
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
    // The probes are not traced as requests, even at the debug level.
    EXPECT_EQ(server->process().stdoutText().find("/healthz"), std::string::npos);
}

TEST_F(ServiceTest, MetricsOnlyForTheListedPeers) {
    // 127.0.0.1 is not in the list: forbidden, and X-Forwarded-For does not help.
    auto server = start({{"TANDREL_METRICS_PEERS", "10.0.0.0/8"}});
    HttpsResult forbidden = httpsRequest("localhost", static_cast<unsigned short>(server->port()), "GET", "/metrics",
                                         {{"X-Forwarded-For", "10.1.2.3"}});
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body, "");
    // The list guards /metrics alone: the same peer still gets /healthz.
    EXPECT_EQ(get(*server, "/healthz").status, 200);
}

TEST_F(ServiceTest, SigtermClosesAppsGoingAwaySavesTheLastRegistrationAndExitsZero) {
    auto server = start();
    ASSERT_TRUE(waitReady(*server));
    WsTestClient app;
    ASSERT_TRUE(app.connect(static_cast<unsigned short>(server->port()))) << app.error();
    EXPECT_EQ(app.nextText(), R"({"type":"PING"})");
    // Kept in a variable because the same token goes into the message and later into the lookup of
    // the saved row.
    const std::string token = "stop-token-00000000000000000000000000";
    ASSERT_TRUE(app.send(R"({"type":"REGISTER","exten":"3001","device_token":")" + token +
                         R"(","device_type":"android","username":"jo"})"));
    // The stop comes once the registration is in memory, without waiting for the answer,
    // which goes out only after its save: the save may still be under way. (A message not
    // yet started when the stop closes its connection is dropped, as for any close.)
    ASSERT_TRUE(pollFor([&] { return get(*server, "/metrics").body.find("\ntandrel_registrations 1\n") != std::string::npos; }));
    // A result of 0 only says that the signal was sent. How the server takes it shows in the
    // close, the exit status and the log checked below.
    ASSERT_EQ(::kill(server->process().pid(), SIGTERM), 0);

    // 1001 is the WebSocket status code for an endpoint that is going away. An app can tell by it
    // that the server stopped on purpose.
    EXPECT_EQ(app.waitForClose(15s), 1001);
    EXPECT_EQ(app.closeReason(), "going away");
    auto status = server->waitForExit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << server->process().stderrText();
    EXPECT_NE(server->process().stdoutText().find("Stopping (SIGTERM)"), std::string::npos);
    EXPECT_NE(server->process().stdoutText().find("Stopped"), std::string::npos);
    // The process has ended by now, so a row found here was saved before the exit. Each row comes
    // back as one line, so "jo\n" also means there is exactly one.
    EXPECT_EQ(queryTestSql("SELECT username FROM `" + home.database() + "`.registered WHERE exten='3001' AND "
                           "device_token='" + token + "'"),
              "jo\n");
    EXPECT_FALSE(portOpen(server->port()));
    EXPECT_EQ(sanitizerReport(server->process().stderrText()), "");
}

TEST_F(ServiceTest, VersionAndCheckConfig) {
    {
        // This run uses the double dash and the last one below a single dash, so both spellings of
        // an option are covered.
        ChildProcess version({.program = tandrelBinary(), .args = {"--version"}});
        ASSERT_EQ(version.waitForExit(30s), 0);
        EXPECT_EQ(version.stdoutText(), "tandrel " + std::string(Version) + "\n");
    }
    TestDatabaseServer db = testDatabaseServer();
    std::map<std::string, std::string> env = {{"TANDREL_HOME", home.home()},
                                              {"TANDREL_DB_HOST", db.host},
                                              {"TANDREL_DB_PORT", std::to_string(db.port)},
                                              {"TANDREL_DB_USER", db.user},
                                              {"TANDREL_DB_PASSWORD", db.password},
                                              {"TANDREL_DB_NAME", home.database()},
                                              {"ASAN_OPTIONS", "detect_leaks=0"}};
    // The whole text is kept, so that the comparison after the check notices any rewrite of the
    // file, even one with the same meaning.
    const std::string before = home.readConfig();
    {
        ChildProcess check({.program = tandrelBinary(), .args = {"--check-config"}, .env = env});
        auto status = check.waitForExit(60s);
        EXPECT_EQ(status, 0) << check.stdoutText() << check.stderrText();
        EXPECT_NE(check.stdoutText().find("configuration ok"), std::string::npos) << check.stdoutText();
        // No server is started in this test, so nothing has created the database. The check
        // mentions that but does not count it as a problem: the status above is still 0.
        EXPECT_NE(check.stdoutText().find("database " + home.database() + " does not exist yet"), std::string::npos);
    }
    // Nothing was changed: no database, the same config.json.
    EXPECT_EQ(queryTestSql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='" + home.database() + "'"),
              "0\n");
    EXPECT_EQ(home.readConfig(), before);

    // Each problem is named with what to do, and the status is 1.
    home.writeFile(home.home() + "/templates/users.html", "{{#unclosed}}");
    // A port that was just free has no database server behind it. With the unclosed template
    // section and the bad peer list this makes three independent problems.
    env["TANDREL_DB_PORT"] = std::to_string(freePort());
    env["TANDREL_METRICS_PEERS"] = "not-an-address";
    ChildProcess check({.program = tandrelBinary(), .args = {"-check-config"}, .env = env});
    EXPECT_EQ(check.waitForExit(60s), 1);
    const std::string out = check.stdoutText();
    // The total of 3 shows that the check goes on after the first problem and reports them all in
    // one run. The order of the lines is left open.
    for (const char* problem : {"problem: TANDREL_METRICS_PEERS", "problem: templates:", "problem: the database server",
                                "3 problem(s) found"})
        EXPECT_NE(out.find(problem), std::string::npos) << problem << "\n" << out;
}

}  // namespace
