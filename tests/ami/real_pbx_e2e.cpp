// The real binary against a real Asterisk with pjsua phones (TANDREL_TEST_ASTERISK):
// the first sync, provisioning, contact status, call control on live calls, missed
// calls, a PBX restart and a reload. Skipped without the setting.
#include "ami/ami_client.h"
#include "core/settings.h"
#include "store/db.h"
#include "store/schema.h"
#include "tests/support/api_client.h"
#include "tests/support/cloudsim.h"
#include "tests/support/real_pbx.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_database.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 100 ms and tests once more after the deadline, so a condition that turns true during
// the last sleep still counts. The limit does not interrupt a running condition; a slow one can
// make the wait longer. Conditions run many times and should therefore only observe.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// How long a parked call waits here before it returns to its parker.
constexpr auto parkTimeout = 6s;

// A live channel as the PBX lists it.
struct Channel {
    // Text exactly as the events give it. An empty bridge means the channel is in none.
    std::string name, state, exten, application, bridge;
};

// Runs the server binary, a real PBX and SIP phones together. A test calls start() first, adds
// phones and apps, and then checks the outcome from several sides: the observer's own manager
// session, the PBX command line, the server's output, the app's WebSocket and the database.
// Nothing here is instantaneous, so state is mostly polled with eventually() rather than read
// once.
class RealPbxTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_REAL_PBX(); }

    // Phones go first because they were built on *pbx_, and the PBX goes last because the server
    // and the observer are connected to it. This also runs after a skipped or failed set-up, when
    // the pointers may still be null.
    void TearDown() override {
        phones_.clear();
        stopServer();
        observer_.reset();
        pbx_.reset();
    }

    // Starts the PBX over the home's Asterisk folder, then the server against it, with
    // `seedSql` run in its fresh database first.
    void start(const std::string& seedSql = {}) {
        pbx_ = std::make_unique<RealPbx>(RealPbxOptions{.confDir = home_.asterisk()});
        home_.writeUsableConfig();
        setSettings(testDatabaseSettings(home_.database()));
        // The tables are created by the test process itself, so that the seed rows have somewhere
        // to go before the server starts. The pool is closed before the result is checked, which
        // releases it on failure too.
        Result<> ready = initDB();
        if (ready) ready = initTables();
        dbClosePool();
        ASSERT_TRUE(ready) << ready.error().message;
        if (!seedSql.empty()) {
            ASSERT_TRUE(sql(seedSql));
        }
        startServer();
        // A manager session separate from the server's, so channel checks do not depend on the
        // code under test.
        observer_ = std::make_unique<AmiClient>();
        ASSERT_TRUE(observer_->connect(pbx_->amiAddress()));
        ASSERT_TRUE(observer_->login("admin", "amp111"));
    }

    // Can be called again after stopServer(): the home, the database and the PBX stay, so the new
    // process meets the state the previous one left.
    void startServer() {
        TandrelOptions options;
        options.cloudUrl = cloud_.baseUrl();
        options.ipLookupUrl = cloud_.ipLookupUrl();
        options.env["TANDREL_AMI_ADDR"] = pbx_->amiAddress();
        // Handed over in milliseconds, so 6s becomes "6000". The park test derives its waiting
        // time from the same constant.
        options.env["TANDREL_PARK_TIMEOUT_MS"] = std::to_string(std::chrono::milliseconds(parkTimeout).count());
        server_ = std::make_unique<TandrelServer>(home_, options);
        ASSERT_TRUE(server_->waitUntilServing()) << server_->process().stderrText();
        // The first sync has run once the directory knows the shipped endpoints.
        auto app = connectApp();
        ASSERT_TRUE(eventually([&] { return extension(*app, "1001").value("number", "") == "1001"; }))
            << serverOutput();
    }

    // Does nothing without a server, so a test may stop it midway and TearDown can call this
    // again. The error output is copied first because the process object goes away with the
    // server.
    void stopServer() {
        if (!server_) return;
        std::string errors = server_->process().stderrText();
        server_.reset();
        EXPECT_EQ(sanitizerReport(errors), "");
    }

    std::string serverOutput() { return server_ ? server_->process().stdoutText() : std::string(); }

    // Puts USE in front, so the statements need not name the database; several may be passed,
    // separated by semicolons.
    bool sql(const std::string& statements) { return runTestSql("USE `" + home_.database() + "`; " + statements); }
    // Rows come back separated by line feeds and columns by tabs. One final line feed is dropped,
    // so a single value compares directly with a literal such as "1".
    std::string query(const std::string& select) {
        std::string out = queryTestSql("USE `" + home_.database() + "`; " + select);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Consumes the PING that opens the connection, so that later reads start with the frames a
    // test is waiting for.
    std::unique_ptr<WsTestClient> connectApp() {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_TRUE(client->connect(static_cast<unsigned short>(server_->port()))) << client->error();
        EXPECT_EQ(client->nextText(), R"({"type":"PING"})");
        return client;
    }

    // GET_EXTENSION's record (its data is a JSON string holding {"exten":{...}}).
    static Json extension(WsTestClient& app, const std::string& number) {
        // Every failure on the way, from sending to the inner parse, gives an empty object.
        // Callers can then use value(key, default) without further checks, and the default they
        // choose decides how a missing record looks.
        if (!app.send(encodeJson(Json{{"type", "GET_EXTENSION"}, {"q", number}}))) return Json::object();
        std::string frame = app.nextOfType("GET_EXTENSION 200", 10s);
        // With exceptions turned off, bad text parses to a discarded value, which fails the
        // is_object() test. The string inside "data" needs a second parse of its own.
        Json outer = Json::parse(frame, nullptr, false);
        if (!outer.is_object() || !outer["data"].is_string()) return Json::object();
        Json inner = Json::parse(outer["data"].get<std::string>(), nullptr, false);
        return inner.is_object() && inner["exten"].is_object() ? inner["exten"] : Json::object();
    }

    // The reference stays valid while more phones are added, since the vector moves the pointers
    // and not the phones. It ends when TearDown clears the list.
    SipPhone& phone(PhoneOptions options) {
        phones_.push_back(std::make_unique<SipPhone>(*pbx_, std::move(options)));
        EXPECT_TRUE(phones_.back()->waitRegistered()) << phones_.back()->output();
        return *phones_.back();
    }

    // The PBX's live channels, asked on a manager session of the test's own.
    std::vector<Channel> channels() {
        std::vector<Channel> found;
        auto listed = observer_->sendAction("CoreShowChannels");
        if (!listed) return found;
        // The reply's event list can hold more than channels, such as its closing event, so it is
        // filtered by name.
        for (const AmiMessage& item : listed->events)
            if (item.eventName() == "CoreShowChannel")
                found.push_back({item.value("Channel"), item.value("ChannelStateDesc"), item.value("Exten"),
                                 item.value("Application"), item.value("BridgeId")});
        return found;
    }
    // Gives the first match. The dash after the endpoint belongs to the test: without it
    // "PJSIP/100" would also match a channel of 1001.
    std::optional<Channel> channelOf(const std::string& endpoint) {
        for (const Channel& c : channels())
            if (c.name.starts_with("PJSIP/" + endpoint + "-")) return c;
        return std::nullopt;
    }
    // Whether a channel of each endpoint is up and both share one bridge.
    bool bridged(const std::string& a, const std::string& b) {
        // Both sides are looked up in one snapshot, so they are compared as of the same moment.
        // The check for an empty bridge matters: two channels that are merely ringing both carry
        // "", which would otherwise count as shared.
        auto all = channels();
        for (const Channel& x : all)
            for (const Channel& y : all)
                if (x.name.starts_with("PJSIP/" + a + "-") && y.name.starts_with("PJSIP/" + b + "-") &&
                    !x.bridge.empty() && x.bridge == y.bridge)
                    return true;
        return false;
    }
    // Calls `to` from `from` and waits until the two are talking.
    void connectCall(SipPhone& from, const std::string& to) {
        // Does not answer for the called side, so `to` must be a phone that answers by itself.
        from.call(to);
        ASSERT_TRUE(eventually([&] { return bridged(from.user(), to); })) << pbx_->cli("core show channels");
    }
    // Waits until the PBX lists no channels. Otherwise channelOf() in the next step could return a
    // leftover channel of the previous call.
    void hangUpEverything() {
        for (auto& p : phones_) p->hangup();
        ASSERT_TRUE(eventually([&] { return channels().empty(); })) << pbx_->cli("core show channels");
    }

    // Members are destroyed in reverse order, so the home and the simulated cloud outlive the
    // server that was started with them, and the PBX outlives its phones.
    CloudSim cloud_;
    TestHome home_;
    std::unique_ptr<RealPbx> pbx_;
    std::unique_ptr<TandrelServer> server_;
    std::unique_ptr<AmiClient> observer_;
    std::vector<std::unique_ptr<SipPhone>> phones_;
};

// The endpoint names of "pjsip show endpoints".
std::set<std::string> cliEndpoints(const std::string& output) {
    // Takes the name between "Endpoint:" and the slash, so "Endpoint:  1005/1005" gives 1005. The
    // excluded "<" keeps out a placeholder in angle brackets, as the listing's heading has.
    std::set<std::string> names;
    static const std::regex line(R"(^\s*Endpoint:\s+([^/\s<]+)/)");
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) names.insert(m[1]);
    }
    return names;
}

TEST_F(RealPbxTest, FirstSyncFollowsThePbxAndAProvisionedExtensionGoesLive) {
    start("INSERT INTO users (username, email, name, roleid, status) VALUES "
          "('admin@x.test', 'admin@x.test', 'Admin', 'admin', 1)");
    std::set<std::string> live = cliEndpoints(pbx_->cli("pjsip show endpoints"));
    ASSERT_EQ(live, (std::set<std::string>{"1001", "1002", "1003"}));
    std::string rows = query("SELECT number, displayname FROM extensions ORDER BY number");
    // The names are the PBX's caller ids, read once as start() has already waited for the sync.
    // 1003 shows its bare number as its name.
    EXPECT_EQ(rows, "1001\tAlice <1001>\n1002\tBob & Co <1002>\n1003\t1003");

    Json reply = apiCall(static_cast<unsigned short>(server_->port()),
                         {{"type", "admin_add_user"}, {"admin", "admin@x.test"}, {"username", "dev@x.test"},
                          {"name", "Dev"}, {"exten", "1005"}});
    // The reply is one JSON string, compared as text and not parsed.
    EXPECT_EQ(reply, Json("{\"statusCode\":200,\"error\":}")) << serverOutput();
    EXPECT_TRUE(pbx_->waitForCli("pjsip show endpoints", "Endpoint:  1005/1005")) << pbx_->cli("pjsip show endpoints");
    EXPECT_NE(pbx_->cli("dialplan show 1005@from-internal").find("AGI(agi://localhost:8181)"), std::string::npos);
    // The request carried no secret, so the one stored with the row is read back; the phones below
    // need it to register.
    std::string secret = query("SELECT secret FROM extensions WHERE number = '1005' AND source = 'td'");
    ASSERT_FALSE(secret.empty());

    // Four devices on it: a contact list longer than the 100 characters older
    // databases keep. The directory follows each registration, the row keeps its
    // origin and secret through a restart of the server and a reload of the PBX.
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        SipPhone& device = phone({"1005", secret});
        expected += (expected.empty() ? "" : ",") + ("1005/" + device.contactUri());
    }
    // `expected` is used for its length alone. It makes sure that the four contacts really exceed
    // 100 characters, so the checks below cover a long list.
    ASSERT_GT(expected.size(), 100u);
    // Looks for each phone's URI separately, so the order in which the contacts are stored does
    // not matter.
    auto contactsStored = [&] {
        std::string stored = query("SELECT contacts FROM extensions WHERE number = '1005'");
        for (const auto& p : phones_)
            if (stored.find(p->contactUri()) == std::string::npos) return false;
        return true;
    };
    EXPECT_TRUE(eventually(contactsStored)) << query("SELECT contacts FROM extensions WHERE number = '1005'");
    // The phones stay registered at the PBX meanwhile. The new process starts with empty output,
    // so the log lines awaited below cannot come from the old one.
    stopServer();
    startServer();
    pbx_->cli("module reload res_pjsip.so");
    ASSERT_TRUE(server_->process().waitForOutput("AMI Reload event: module=res_pjsip.so", 20s));
    ASSERT_TRUE(eventually([&] { return serverOutput().find("amiGetConfigJson: extensions:") != std::string::npos; }));
    // A sync reads the extension back from the PBX, yet it must leave the origin at "td" and the
    // secret as it was.
    EXPECT_EQ(query("SELECT source, secret FROM extensions WHERE number = '1005'"), "td\t" + secret);
    EXPECT_TRUE(contactsStored()) << query("SELECT contacts FROM extensions WHERE number = '1005'");
    EXPECT_EQ(query("SELECT status FROM extensions WHERE number = '1005'"), "Reachable");
}

TEST_F(RealPbxTest, ContactStatusReachesTheAppsAndTheDirectoryFollowsIt) {
    start();
    auto app = connectApp();
    // Registers after the app has connected, so that the app is there to receive the status
    // broadcast.
    SipPhone& alice = phone(alicePhone());
    // A reload while the broadcasts of the registration still wait is handled at once.
    auto reloaded = Clock::now();
    pbx_->cli("module reload res_pjsip.so");
    ASSERT_TRUE(server_->process().waitForOutput("AMI Reload event: module=res_pjsip.so", 20s));
    // The wait above allows 20 seconds so that a late event fails here, on the 3-second bound, and
    // not as a missing one.
    EXPECT_LT(Clock::now() - reloaded, 3s);

    std::string status = app->nextOfType("CONTACT_STATUS", 15s);
    EXPECT_NE(status.find(R"("Aor":"1001")"), std::string::npos) << status;
    // The closing quote is part of the search, so the URI must match to its end.
    EXPECT_NE(status.find(R"("Uri":")" + alice.contactUri() + "\""), std::string::npos) << status;
    EXPECT_TRUE(eventually([&] { return extension(*app, "1001").value("status", "") == "Reachable"; }));
    EXPECT_EQ(extension(*app, "1001").value("contacts", ""), "1001/" + alice.contactUri());

    alice.unregister();
    bool removed = false;
    // Other status frames may arrive before the one for the removal, so frames are read until it
    // turns up or 20 seconds have passed. Each read waits at most 2 seconds, which lets the
    // deadline be noticed.
    for (auto deadline = Clock::now() + 20s; !removed && Clock::now() < deadline;)
        removed = app->nextOfType("CONTACT_STATUS", 2s).find(R"("Contactstatus":"Removed")") != std::string::npos;
    EXPECT_TRUE(removed);
    // The default "x" keeps a failed request from passing: extension() would return an empty
    // object, and an empty default would look like the cleared status.
    EXPECT_TRUE(eventually([&] { return extension(*app, "1001").value("status", "x").empty(); }));
    EXPECT_EQ(extension(*app, "1001").value("contacts", "x"), "");
    // Two empty columns with the tab between them.
    EXPECT_EQ(query("SELECT status, contacts FROM extensions WHERE number = '1001'"), "\t");
}

TEST_F(RealPbxTest, CallControlMessagesActOnLiveCalls) {
    start();
    SipPhone& alice = phone(alicePhone());
    // No name is kept for Bob's phone, as it just has to be registered and answer by itself.
    phone(bobPhone());
    SipPhone& carol = phone(carolPhone());
    auto app = connectApp();

    // The channel list, as every app receives it.
    connectCall(alice, "1002");
    ASSERT_TRUE(app->send(R"({"type":"AMI_CORESHOWCHANNELS"})"));
    std::string listed = app->nextOfType("ON_AMI_CORESHOWCHANNEL");
    // Stops at "100" because either party's channel may be listed first, 1001 or 1002.
    EXPECT_NE(listed.find(R"("Channel":"PJSIP/100)"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("Actionid"), std::string::npos) << listed;
    // Dereferenced without a check because connectCall() has just seen both channels in a bridge.
    std::string aliceChannel = channelOf("1001")->name, bobChannel = channelOf("1002")->name;

    // Mute in every direction the apps use.
    for (const char* direction : {"in", "out", "all", "both"}) {
        ASSERT_TRUE(app->send(encodeJson(
            Json{{"type", "AMI_MUTEAUDIO"}, {"channel", aliceChannel}, {"direction", direction}, {"state", "on"}})));
    }
    // Counts the accepted marks in the server's output. Exactly four are expected, one per
    // direction, so a refused direction keeps the count short. On failure just the last 4000
    // characters are printed.
    EXPECT_TRUE(eventually([&] {
        std::string out = serverOutput(), mark = "wsAMIMuteAudio accepted: true";
        size_t count = 0;
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++count;
        return count == 4;
    })) << serverOutput().substr(serverOutput().size() > 4000 ? serverOutput().size() - 4000 : 0);

    // Both parties to the echo test, with no extra extension named.
    ASSERT_TRUE(app->send(encodeJson(Json{{"type", "AMI_REDIRECT"}, {"channel", aliceChannel}, {"exten", "9999"},
                                          {"context", "from-internal"}, {"extra_channel", bobChannel},
                                          {"extra_exten", ""}, {"extra_context", "from-internal"}})));
    // Requires both channels in the same poll, each at 9999 and running Echo, so moving one party
    // and dropping the other does not pass.
    EXPECT_TRUE(eventually([&] {
        auto a = channelOf("1001"), b = channelOf("1002");
        return a && b && a->exten == "9999" && b->exten == "9999" && a->application == "Echo" &&
               b->application == "Echo";
    })) << pbx_->cli("core show channels");
    hangUpEverything();

    // Park: the parker hears the space, the parked call waits at 71, and a third phone
    // takes it by dialling the space.
    connectCall(alice, "1002");
    // Channel names belong to one call, so they are fetched again after each new connection.
    bobChannel = channelOf("1002")->name;
    aliceChannel = channelOf("1001")->name;
    // Bob's channel is the one parked, which makes Alice the parker: she hears the digits, and an
    // unclaimed call comes back to her.
    ASSERT_TRUE(app->send(encodeJson(Json{{"type", "AMI_PARK"}, {"channel", bobChannel}})));
    ASSERT_TRUE(pbx_->waitForCli("parking show default", bobChannel)) << serverOutput();
    EXPECT_TRUE(eventually([&] { return pbx_->log().find("<" + aliceChannel + "> Playing 'digits/") != std::string::npos; }))
        << "the parker did not hear the space";
    carol.call("71");
    EXPECT_TRUE(eventually([&] { return bridged("1003", "1002"); })) << pbx_->cli("core show channels");
    hangUpEverything();

    // Parked again and left there: at the time-out the call returns to the parker.
    connectCall(alice, "1002");
    bobChannel = channelOf("1002")->name;
    ASSERT_TRUE(app->send(encodeJson(Json{{"type", "AMI_PARK"}, {"channel", bobChannel}})));
    ASSERT_TRUE(pbx_->waitForCli("parking show default", bobChannel));
    // Allows 6 seconds for the call to stay parked and 15 more for ringing Alice and joining the
    // two, 21 in total.
    EXPECT_TRUE(eventually([&] { return bridged("1001", "1002"); }, parkTimeout + 15s))
        << pbx_->cli("core show channels") << pbx_->log().substr(pbx_->log().size() > 3000 ? pbx_->log().size() - 3000 : 0);
    hangUpEverything();

    // Attended transfer: Alice consults Carol, hangs up, and Bob talks to Carol.
    connectCall(alice, "1002");
    aliceChannel = channelOf("1001")->name;
    ASSERT_TRUE(app->send(encodeJson(
        Json{{"type", "AMI_ATXFER"}, {"channel", aliceChannel}, {"exten", "1003"}, {"context", "from-internal"}})));
    // Alice may hang up only once Carol has answered. Before that there would be no consultation
    // to complete, and the test would cover a different kind of transfer.
    ASSERT_TRUE(eventually([&] { auto c = channelOf("1003"); return c && c->state == "Up"; }))
        << pbx_->cli("core show channels");
    alice.hangup();
    // Also requires that Alice's channel is gone, so a bridge that still includes her does not
    // pass.
    EXPECT_TRUE(eventually([&] { return bridged("1002", "1003") && !channelOf("1001"); }))
        << pbx_->cli("core show channels");
    hangUpEverything();
}

TEST_F(RealPbxTest, OnlyUnansweredCallsCountAsMissed) {
    // The userextensions row links Bob's account to 1002; the counter starts at 0 so that the
    // final value is the number of calls counted.
    start("INSERT INTO users (username, email, name, roleid, status, missed) VALUES "
          "('bob@x.test', 'bob@x.test', 'Bob', 'employee', 1, 0);"
          "INSERT INTO userextensions (username, extension) VALUES ('bob@x.test', '1002')");
    SipPhone& alice = phone(alicePhone());
    // Answers by hand, so the test decides whether a call is taken or left ringing.
    SipPhone& bob = phone(bobPhone(/*autoAnswer=*/false));
    auto missed = [&] { return query("SELECT missed FROM users WHERE username = 'bob@x.test'"); };

    // Answered, then ended by either side.
    for (SipPhone* ender : {&bob, &alice}) {
        alice.call("1002");
        ASSERT_TRUE(eventually([&] { auto b = channelOf("1002"); return b && b->state == "Ringing"; }))
            << pbx_->cli("core show channels");
        bob.answer();
        ASSERT_TRUE(eventually([&] { return bridged("1001", "1002"); })) << pbx_->cli("core show channels");
        ender->hangup();
        ASSERT_TRUE(eventually([&] { return channels().empty(); }));
    }

    // Given up while it rang: the one missed call. Events are handled in order, so
    // once it is counted the answered calls have been handled too.
    alice.call("1002");
    // Hanging up before Bob's phone rings would test a call that never reached him.
    ASSERT_TRUE(eventually([&] { auto b = channelOf("1002"); return b && b->state == "Ringing"; }));
    alice.hangup();
    // Waits for a change from 0 and then checks the exact value. If the two answered calls had
    // been counted as well, it would be above 1.
    EXPECT_TRUE(eventually([&] { return missed() != "0"; }));
    EXPECT_EQ(missed(), "1");
}

TEST_F(RealPbxTest, ThePbxRestartsAndReloads) {
    start();
    // This connection is opened before the restart and used after it, so it also shows that the
    // app's session survives the loss of the PBX.
    auto app = connectApp();
    const std::string reconnected = "AMI reconnected";
    pbx_->restart();
    ASSERT_TRUE(server_->process().waitForOutput(reconnected, 20s)) << serverOutput();
    std::this_thread::sleep_for(3s);  // a second reconnection would follow within this
    // Taken after the pause, so the counts below include a repeated reconnection if there was one.
    std::string out = serverOutput();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    std::string amiLines;
    std::istringstream lines(out);
    // Collected for the failure messages alone: the connection lines without the many action
    // lines.
    for (std::string line; std::getline(lines, line);)
        if (line.find("AMI ") != std::string::npos && line.find("AMI action") == std::string::npos) amiLines += line + "\n";
    EXPECT_EQ(count(reconnected), 1u) << amiLines;
    EXPECT_EQ(count("AMI network failure"), 1u) << amiLines;

    // Events flow again, and a reload syncs again.
    phone(alicePhone());
    EXPECT_NE(app->nextOfType("CONTACT_STATUS", 15s).find(R"("Aor":"1001")"), std::string::npos);
    // Counts the syncs in the earlier snapshot as a baseline. After the full reload the number
    // must grow, because earlier syncs left the same text in the output and finding it would prove
    // nothing.
    size_t syncs = 0;
    for (size_t at = out.find("GetConfigJSON"); at != std::string::npos; at = out.find("GetConfigJSON", at + 1)) ++syncs;
    pbx_->cli("module reload");
    ASSERT_TRUE(server_->process().waitForOutput("AMI Reload event: module=All", 20s)) << serverOutput();
    EXPECT_TRUE(eventually([&] {
        std::string now = serverOutput();
        size_t count = 0;
        for (size_t at = now.find("GetConfigJSON"); at != std::string::npos; at = now.find("GetConfigJSON", at + 1))
            ++count;
        return count > syncs;
    }));
}

}  // namespace
