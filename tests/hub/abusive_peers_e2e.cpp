// Peers that misbehave against the real binary: nesting bombs, a ping flood from a
// client that never reads, a reader that stops reading while broadcasts flow, a dead
// peer, an app that asks for the channel list in a loop. Each is dealt with within its
// limit while a hundred other apps are served.
#include "tests/support/cloudsim.h"
#include "tests/support/silent_ws_app.h"
#include "tests/support/tandrel_server.h"
#include "tests/support/test_home.h"
#include "tests/support/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
using namespace std::chrono_literals;

const std::string probe = R"({"type":"AWAKE_STATUS","status":"1","device_token":"probe-token-that-nobody-registers"})";
const std::string probeReply = R"({"type":"AWAKE_STATUS 200"})";

class AbusivePeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.writeUsableConfig();
        TandrelOptions options;
        options.cloudUrl = cloud_.baseUrl();
        options.ipLookupUrl = cloud_.ipLookupUrl();
        options.args = {};  // no trace output: a hundred apps would flood it
        options.env["TANDREL_WS_PING_INTERVAL_MS"] = "500";
        options.env["TANDREL_WS_PONG_TIMEOUT_MS"] = "1000";
        server_ = std::make_unique<TandrelServer>(home_, options);
        ASSERT_TRUE(server_->waitUntilServing()) << server_->process().stderrText();
        for (int i = 0; i < 100; ++i) {
            apps_.push_back(std::make_unique<WsTestClient>());
            ASSERT_TRUE(apps_.back()->connect(port())) << apps_.back()->error();
            ASSERT_EQ(apps_.back()->nextText(), R"({"type":"PING"})");
        }
    }
    void TearDown() override {
        apps_.clear();
        if (!server_) return;
        EXPECT_TRUE(server_->process().running());
        std::string errors = server_->process().stderrText();
        server_.reset();
        EXPECT_EQ(sanitizerReport(errors), "");
    }

    unsigned short port() const { return static_cast<unsigned short>(server_->port()); }

    // The next frame that holds `part`, passing over the PBX's broadcasts; "<none>" when
    // none came in time.
    static std::string nextHolding(WsTestClient& app, const std::string& part) {
        for (;;) {
            std::string frame = app.nextText(20s);
            if (frame == "<none>" || frame.find(part) != std::string::npos) return frame;
        }
    }

    // Every one of the hundred apps is answered, and none was closed.
    void expectEveryAppServed() {
        for (auto& app : apps_) ASSERT_TRUE(app->send(probe));
        for (auto& app : apps_) {
            EXPECT_EQ(nextHolding(*app, "AWAKE_STATUS"), probeReply);
            EXPECT_FALSE(app->closedByPeer());
        }
    }

    CloudSim cloud_;
    TestHome home_;
    std::unique_ptr<TandrelServer> server_;
    std::vector<std::unique_ptr<WsTestClient>> apps_;
};

TEST_F(AbusivePeersTest, NestingBombsLeaveTheServerServing) {
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    WsTestClient bomber;
    ASSERT_TRUE(bomber.connect(port())) << bomber.error();
    for (const std::string& bomb : {R"({"device_token":"x","a":)" + deep + "}",
                                    R"({"type":"AMI_PARK","channel":"c","a":)" + deep + "}",
                                    R"({"type":"REGISTER","device_token":"x","exten":)" + deep + "}"})
        ASSERT_TRUE(bomber.send(bomb));
    ASSERT_TRUE(bomber.send(probe));
    EXPECT_EQ(nextHolding(bomber, "AWAKE_STATUS"), probeReply);
    expectEveryAppServed();
}

TEST_F(AbusivePeersTest, APingFloodFromAClientThatNeverReadsIsClosed) {
    SilentWsApp flooder(port());
    EXPECT_TRUE(flooder.floodUntilRefused()) << "the server took 52 MB of pings without ending the connection";
    expectEveryAppServed();
}

// The silent app neither reads the broadcasts nor answers pings: it is closed within
// the pong deadline while the others take every event.
TEST_F(AbusivePeersTest, AReaderThatNeverReadsDuringBroadcastsIsClosedAndTheOthersGetEveryEvent) {
    SilentWsApp stalled(port());
    PbxSim& pbx = *server_->pbx();
    const int events = 50;
    for (int i = 0; i < events; ++i)
        pbx.injectEvent({{"Event", "CoreShowChannel"}, {"Channel", "PJSIP/1001-" + std::to_string(i)},
                         {"CallerIDNum", "1001"}});
    EXPECT_TRUE(stalled.closedByServer(20s));
    for (auto& app : apps_)
        for (int i = 0; i < events; ++i) {
            std::string frame = nextHolding(*app, "ON_AMI_CORESHOWCHANNEL");
            ASSERT_NE(frame.find("PJSIP/1001-" + std::to_string(i) + "\""), std::string::npos) << frame;
        }
    expectEveryAppServed();
}

TEST_F(AbusivePeersTest, ADeadPeerIsReapedAndAppsThatAnswerPingsStay) {
    SilentWsApp dead(port());
    EXPECT_TRUE(dead.closedByServer(20s));
    std::this_thread::sleep_for(2s);  // several ping rounds for the hundred
    expectEveryAppServed();
}

// AMI_CORESHOWCHANNELS asked again and again (by one app, and by a second at the same
// time) costs the PBX about one action a second and every other app one list a
// second, while the asking app still gets the list.
TEST_F(AbusivePeersTest, RepeatedChannelListRequestsShareOneActionPerSecond) {
    PbxSim& pbx = *server_->pbx();
    pbx.setChannels({{{"Channel", "PJSIP/1001-00000001"}, {"CallerIDNum", "1001"}}});
    const std::size_t before = pbx.actionsNamed("CoreShowChannels").size();
    WsTestClient asker, second;
    for (WsTestClient* app : {&asker, &second}) {
        ASSERT_TRUE(app->connect(port())) << app->error();
        ASSERT_EQ(app->nextText(), R"({"type":"PING"})");
    }
    const int repeats = 40;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) {
        ASSERT_TRUE(asker.send(R"({"type":"AMI_CORESHOWCHANNELS"})"));
        ASSERT_TRUE(second.send(R"({"type":"AMI_CORESHOWCHANNELS"})"));
    }
    auto isList = [](const std::string& frame) { return frame.find("ON_AMI_CORESHOWCHANNEL") != std::string::npos; };
    auto listsAt = [&](WsTestClient& app) {
        std::size_t lists = 0;
        for (std::string frame = app.nextText(1s); frame != "<none>"; frame = app.nextText(1s)) lists += isList(frame);
        return lists;
    };
    // Every repeat has been handled once the probe is answered; the list booked for
    // the window's end comes within another second.
    ASSERT_TRUE(asker.send(probe));
    std::size_t askerLists = 0;
    for (std::string frame = asker.nextText(20s); frame != probeReply; frame = asker.nextText(20s)) {
        ASSERT_NE(frame, "<none>");
        askerLists += isList(frame);
    }
    std::this_thread::sleep_for(2s);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::size_t actions = pbx.actionsNamed("CoreShowChannels").size() - before;
    EXPECT_GE(actions, 1u);
    EXPECT_LE(actions, static_cast<std::size_t>(seconds.count()) + 1) << "in " << seconds.count() << " s";

    // The asker, and every other app, got one list per action (one channel each).
    EXPECT_EQ(askerLists + listsAt(asker), actions);
    EXPECT_EQ(listsAt(*apps_.front()), actions);
    EXPECT_EQ(listsAt(*apps_.back()), actions);
    expectEveryAppServed();
}

}  // namespace
