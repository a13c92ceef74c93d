// The AMI session of the real binary against pbxsim: its fatal start cases, the
// events reaching connected apps, call control from an app, and reconnection after a
// PBX restart.
#include "tests/support/certs.h"
#include "tests/support/cloudsim.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 20 ms on the calling thread. The condition is tested once more after the deadline,
// so a change during the last sleep still counts and a limit of zero still tests it once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A listener that greets like something other than the PBX.
class WrongGreeter {
public:
    // Binding and listening finish before the thread starts, so address() is valid as soon as the
    // object exists and an early connection waits in the backlog.
    WrongGreeter() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port makes the kernel pick a free one; getsockname below reads back which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Serves one connection and then ends; later ones are never accepted.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // The array includes the terminating NUL, which the "- 1" in the send leaves off the
            // wire.
            const char greeting[] = "SSH-2.0-OpenSSH_9.2\r\n";
            ::send(c, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
            // The connection stays open for a while, so the peer has to judge the greeting itself
            // and not a closed socket.
            std::this_thread::sleep_for(2s);
            ::close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept, which then sees a negative result and
    // returns. The join must come before the members go, since destroying a joinable std::thread
    // ends the process. After a connection it can wait out the 2 second sleep.
    ~WrongGreeter() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class PbxLinkBinaryTest : public ::testing::Test {
protected:
    // Needs a usable configuration in home_ first. Both cloud addresses are overwritten here, so
    // values a caller puts in the options for them have no effect.
    void start(TandrelOptions options = {}) {
        options.cloudUrl = cloud_.baseUrl();
        options.ipLookupUrl = cloud_.ipLookupUrl();
        server_ = std::make_unique<TandrelServer>(home_, options);
        ASSERT_TRUE(server_->waitUntilServing()) << server_->process().stderrText();
    }
    // Takes the PING that opens every connection off the queue, so a test's first read starts with
    // what follows it.
    std::unique_ptr<WsTestClient> app() {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_TRUE(client->connect(static_cast<unsigned short>(server_->port()))) << client->error();
        EXPECT_EQ(client->nextText(), R"({"type":"PING"})");
        return client;
    }
    // The next frame of the given type, skipping others (AMI_AOR_LIST_COMPLETE of the
    // session start may arrive at any time).
    static std::string nextOfType(WsTestClient& client, const std::string& type, std::chrono::milliseconds wait = 15s) {
        return client.nextOfType(type, wait);
    }
    // The output is copied before server_ is reset, because the process object goes with it. A
    // test that builds its own TandrelServer leaves server_ null and skips these checks.
    void TearDown() override {
        if (server_) {
            std::string errors = server_->process().stderrText();
            std::string output = server_->process().stdoutText();
            server_.reset();
            EXPECT_EQ(sanitizerReport(errors), "");
            // The AMI secret of manager.conf never shows.
            EXPECT_EQ(output.find("amp111"), std::string::npos);
            EXPECT_EQ(errors.find("amp111"), std::string::npos);
        }
    }

    CloudSim cloud_;
    TestHome home_;
    std::unique_ptr<TandrelServer> server_;
};

// Each server here is built directly and not through start(), which would fail waiting for a
// process that is meant to exit before it serves.
TEST_F(PbxLinkBinaryTest, SessionStartEndsTheProcessWhenThePbxIsNotThere) {
    home_.writeUsableConfig();
    WrongGreeter greeter;
    struct Case {
        const char* name;
        std::string address;
    };
    for (const Case& c : std::vector<Case>{{"closed port", "127.0.0.1:" + std::to_string(freePort())},
                                           {"wrong greeting", greeter.address()}}) {
        TandrelOptions options;
        options.env["TANDREL_AMI_ADDR"] = c.address;
        options.cloudUrl = cloud_.baseUrl();
        options.ipLookupUrl = cloud_.ipLookupUrl();
        TandrelServer server(home_, options);
        EXPECT_EQ(server.waitForExit(30s), 1) << c.name;
        EXPECT_NE(server.process().stderrText().find("AMI"), std::string::npos) << c.name;
    }

    // A refused login: this installation's manager.conf holds another secret than
    // the PBX's (whose own directory is another home's).
    home_.writeFile(home_.asterisk() + "/manager.conf", "[admin]\nsecret = Not-The-Secret-42\n");
    // The simulator takes its secret from the configuration directory it is given, so a second
    // home gives the two sides different secrets.
    TestHome pbxHome;
    PbxSim pbx(pbxHome.asterisk());
    TandrelOptions options;
    options.env["TANDREL_AMI_ADDR"] = pbx.address();
    options.cloudUrl = cloud_.baseUrl();
    options.ipLookupUrl = cloud_.ipLookupUrl();
    TandrelServer refused(home_, options);
    EXPECT_EQ(refused.waitForExit(30s), 1);
    // Both streams are joined because the message may be on either. A failure prints just the last
    // 2000 characters.
    std::string said = refused.process().stdoutText() + refused.process().stderrText();
    EXPECT_NE(said.find("Authentication failed"), std::string::npos) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
    EXPECT_EQ(said.find("Not-The-Secret-42"), std::string::npos);
}

// One run covers both directions: injected events travel from the PBX to the app, and the app's
// frames travel back as AMI actions.
TEST_F(PbxLinkBinaryTest, EventsReachTheAppsAndCallControlReachesThePbx) {
    home_.writeUsableConfig();
    start();
    PbxSim& pbx = *server_->pbx();
    // The AOR query marks how far the session start has come; events injected before it could meet
    // a link that is not ready.
    ASSERT_TRUE(eventually([&] { return pbx.actionsNamed("Pjsipshowaors").size() == 1; }));
    auto client = app();

    // CoreShowChannel goes out at once; ContactStatus after 5 seconds.
    auto injected = Clock::now();
    // The angle brackets and the ampersand in the URI are there for the escaping check below.
    pbx.injectEvent({{"Event", "ContactStatus"}, {"Privilege", "system,all"}, {"AOR", "1001"},
                     {"ContactStatus", "Reachable"}, {"URI", "sip:1001@198.51.100.7:5060;x=<a&b>"}});
    pbx.injectEvent({{"Event", "ContactStatus"}, {"AOR", "1002"}, {"ContactStatus", "Removed"}});
    pbx.setChannels({{{"Channel", "PJSIP/1001-00000001"}, {"CallerIDNum", "1001"}}});
    ASSERT_TRUE(client->send(R"({"type":"AMI_CORESHOWCHANNELS"})"));
    ASSERT_TRUE(client->send(R"({"type":"AMI_PARK","channel":"PJSIP/1001-00000001"})"));

    // The channel list goes out at once, ahead of the delayed broadcasts, and without
    // the ActionID of the server's own request.
    std::string channel = nextOfType(*client, "ON_AMI_CORESHOWCHANNEL");
    // The bound lies under the 5 second delay, so a channel list queued behind the contact events
    // would fail it.
    EXPECT_LT(Clock::now() - injected, 4s);
    // Header names come out with only the first letter in upper case, and the keys are sorted:
    // CallerIDNum becomes Calleridnum and stands before Channel.
    EXPECT_EQ(channel,
              R"({"type":"ON_AMI_CORESHOWCHANNEL", "data":{"Calleridnum":"1001","Channel":"PJSIP/1001-00000001"}})");

    // Each CONTACT_STATUS waits its own 5 seconds on a timer, not behind the one before.
    std::string first = nextOfType(*client, "CONTACT_STATUS");
    auto firstAt = Clock::now();
    EXPECT_EQ(first, R"({"type":"CONTACT_STATUS", "data":{"Aor":"1001","Contactstatus":"Reachable",)"
                     R"("Uri":"sip:1001@198.51.100.7:5060;x=\u003ca\u0026b\u003e"}})");
    // The 100 ms below the nominal 5 seconds allow for timer tolerance.
    EXPECT_GE(firstAt - injected, 4900ms);
    std::string second = nextOfType(*client, "CONTACT_STATUS");
    EXPECT_EQ(second, R"({"type":"CONTACT_STATUS", "data":{"Aor":"1002","Contactstatus":"Removed"}})");
    // Waiting one behind the other would put the second frame about 5 seconds after the first.
    EXPECT_LT(Clock::now() - firstAt, 2s);
    EXPECT_NE(home_.readFile(home_.home() + "/contactstatus.json").find(R"("1002":{"Aor":"1002")"), std::string::npos);

    // No polling is needed: the park was asked for before the 5 second wait for the contact
    // frames.
    auto parks = pbx.actionsNamed("Park");
    ASSERT_EQ(parks.size(), 1u);
    EXPECT_EQ(AmiMessage{parks[0]}.value("Channel"), "PJSIP/1001-00000001");
    EXPECT_EQ(AmiMessage{parks[0]}.value("Timeout"), "120000");
}

TEST_F(PbxLinkBinaryTest, ReconnectsAfterAPbxRestartWithoutANewSync) {
    home_.writeUsableConfig();
    start();
    PbxSim& pbx = *server_->pbx();
    ASSERT_TRUE(eventually([&] { return pbx.actionsNamed("Pjsipshowaors").size() == 1; }));
    // The simulator outlives the dropped connections and keeps its record, so these counts are the
    // baseline for what the reconnection adds.
    size_t syncs = pbx.actionsNamed("GetConfigJSON").size();
    size_t eventsOn = pbx.actionsNamed("Events").size();
    EXPECT_EQ(syncs, 2u);  // the start's sync: both endpoint files

    // Refusal has to be on before the drop, or the client could be back before the outage begins.
    pbx.refuseConnections(2s);
    pbx.dropConnections();
    auto restarted = Clock::now() + 2s;
    ASSERT_TRUE(eventually([&] { return pbx.loggedInSessions() == 1; }, 10s));
    EXPECT_LE(Clock::now() - restarted, 2500ms);  // about a second after the PBX is back
    // A login alone does not bring events; the new session has to send Events once more.
    ASSERT_TRUE(eventually([&] { return pbx.actionsNamed("Events").size() == eventsOn + 1; }));

    auto client = app();
    pbx.injectEvent({{"Event", "CoreShowChannel"}, {"Channel", "PJSIP/1002-00000002"}});
    EXPECT_EQ(nextOfType(*client, "ON_AMI_CORESHOWCHANNEL"),
              R"({"type":"ON_AMI_CORESHOWCHANNEL", "data":{"Channel":"PJSIP/1002-00000002"}})");
    // Checked last, after an event has passed through the new session, so a sync started by the
    // reconnection has had time to show.
    EXPECT_EQ(pbx.actionsNamed("GetConfigJSON").size(), syncs);
}

}  // namespace
