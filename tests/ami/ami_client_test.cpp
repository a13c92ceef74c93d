// The AMI client against pbxsim: login, correlation, the reply forms, lists, time
// limits, network failures and reconnection.
#include "ami/ami_client.h"

#include "tests/support/pbxsim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two random numbers go into the directory name so that test processes running at the same time do
// not share files. The tests lean on the contents: the [admin] section must match
// connectAndLogin(), and the sections 1001 and 1002 are the two categories and the two AORs
// counted later. The caller removes the directory.
fs::path makeConfDir() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("ami-client-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    // The stream is a temporary, so each file is flushed and closed when the statement ends,
    // before the simulator is given the directory.
    auto write = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
    write("manager.conf", "[general]\nenabled = yes\n\n[admin]\nsecret = amp111\nread = all\nwrite = all\n");
    write("pjsip.endpoint.conf", "[1001]\ntype=endpoint\ncallerid=Alice <1001>\n\n[1002]\ntype=endpoint\n");
    write("pjsip.aor.conf", "[1001]\ntype=aor\nmax_contacts=1\n\n[1002]\ntype=aor\n");
    return dir;
}

// Collects what the dispatch thread hands out.
struct Inbox {
    // Guards both vectors: the handlers append on the client's dispatch thread while the test's
    // thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<AmiEvent> events;
    std::vector<AmiNotice> notices;

    // Both handlers capture `this`, so the inbox has to outlive the client's use of them.
    void attach(AmiClient& client) {
        client.setEventHandler([this](const AmiEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            cv.notify_all();
        });
        client.setNoticeHandler([this](const AmiNotice& n) {
            std::lock_guard lock(mutex);
            notices.push_back(n);
            cv.notify_all();
        });
    }
    // The predicate scans everything collected so far, so an event that came in before the call
    // counts too, and so does an earlier one of the same name. Nothing is ever removed from the
    // vector; false means the time ran out.
    bool waitForEvent(const std::string& name, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] {
            return std::any_of(events.begin(), events.end(), [&](const AmiEvent& e) { return e.name == name; });
        });
    }
    // Satisfied by `count` or more. A test that wants to rule out a further notice has to wait a
    // while and check the size itself.
    bool waitForNotices(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return notices.size() >= count; });
    }
    // Counts what has arrived at this moment. The number is final only after something that is
    // known to come later, such as a Complete event or a Ping reply, has been seen.
    size_t countEvents(const std::string& name) {
        std::lock_guard lock(mutex);
        return std::count_if(events.begin(), events.end(), [&](const AmiEvent& e) { return e.name == name; });
    }
};

class AmiClientTest : public ::testing::Test {
protected:
    // The handlers are attached before any test connects, so events sent right after login are not
    // missed.
    void SetUp() override {
        dir_ = makeConfDir();
        sim_ = std::make_unique<PbxSim>(dir_.string());
        inbox_.attach(client_);
    }
    // The simulator is stopped before its directory goes. The error_code overload keeps a failed
    // removal from throwing out of the teardown.
    void TearDown() override {
        sim_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A failing ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    void connectAndLogin() {
        ASSERT_TRUE(client_.connect(sim_->address()).has_value());
        auto login = client_.login("admin", "amp111");
        ASSERT_TRUE(login.has_value()) << login.error().message;
    }

    fs::path dir_;
    std::unique_ptr<PbxSim> sim_;
    Inbox inbox_;
    AmiClient client_;  // destroyed before the inbox it writes to
};

TEST_F(AmiClientTest, LoginRefusedClosesTheConnectionThenGoodLoginGetsEvents) {
    ASSERT_TRUE(client_.connect(sim_->address()).has_value());
    EXPECT_TRUE(client_.greeting().starts_with("Asterisk Call Manager/"));
    auto bad = client_.login("admin", "wrong");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Authentication failed");
    ASSERT_TRUE(inbox_.waitForNotices(1));  // the PBX hangs up after a refused login
    EXPECT_EQ(inbox_.notices[0].kind, AmiNoticeKind::NetworkFailure);
    EXPECT_FALSE(client_.connected());
    // With the connection gone an action is refused with an error.
    EXPECT_FALSE(client_.sendAction("Ping").has_value());

    // The same client object connects a second time, so a refused login must leave nothing behind
    // that blocks a new connection.
    connectAndLogin();
    EXPECT_TRUE(inbox_.waitForEvent("FullyBooted"));
    {
        std::lock_guard lock(inbox_.mutex);
        // SuccessfulAuth follows FullyBooted, as on the PBX, and may already be in.
        auto found = std::find_if(inbox_.events.begin(), inbox_.events.end(),
                                  [](const AmiEvent& e) { return e.name == "FullyBooted"; });
        ASSERT_NE(found, inbox_.events.end());
        const AmiEvent& booted = *found;
        EXPECT_EQ(booted.privilege, "system,all");
        EXPECT_EQ(booted.headers.at("Status"), "Fully Booted");
        // The event's name is delivered in `name` and is not repeated among the headers.
        EXPECT_EQ(booted.headers.count("Event"), 0u);
    }
    auto logins = sim_->actionsNamed("Login");
    // The refused attempt and the good one; index 1 below is the good one. Its headers are
    // compared in the order sent, and for ActionID only the name, since the client picks the
    // value.
    ASSERT_EQ(logins.size(), 2u);
    ASSERT_EQ(logins[1].size(), 4u);
    EXPECT_EQ(logins[1][0], (AmiHeader{"Action", "Login"}));
    EXPECT_EQ(logins[1][1].first, "ActionID");
    EXPECT_EQ(logins[1][2], (AmiHeader{"Username", "admin"}));
    EXPECT_EQ(logins[1][3], (AmiHeader{"Secret", "amp111"}));
}

TEST_F(AmiClientTest, ConcurrentActionsEachGetTheirOwnReply) {
    connectAndLogin();
    // The workers only count mismatches; the verdict is given once, after the join.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Neighbouring threads ask for opposite categories in the same round: with i = 0
                // thread 0 asks for 1002 and thread 1 for 1001. A reply handed to the wrong caller
                // therefore tends to carry the wrong category.
                std::string category = (t + i) % 2 ? "1001" : "1002";
                auto reply = client_.sendAction("GetConfigJSON", {{"Filename", "pjsip.endpoint.conf"}, {"Category", category}},
                                                {.timeout = 5s});
                // A missing reply counts as wrong as well, and the short circuit keeps it from
                // being dereferenced.
                if (!reply || reply->response.value("JSON").find("\"" + category + "\"") == std::string::npos) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    auto sent = sim_->actionsNamed("GetConfigJSON");
    // 8 threads times 10 actions. As many distinct ids as actions means that no ActionID was
    // reused, which is what matching replies to callers depends on.
    ASSERT_EQ(sent.size(), 80u);
    std::set<std::string> ids;
    for (const auto& a : sent) ids.insert(AmiMessage{a}.actionId());
    EXPECT_EQ(ids.size(), 80u);
}

TEST_F(AmiClientTest, CommandInBothFormsAndTheReloadEvent) {
    connectAndLogin();
    auto reply = client_.sendAction("Command", {{"Command", "module reload"}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response.value("Response"), "Success");
    // One Output header with an empty value, which is not the same as no Output header.
    EXPECT_EQ(reply->response.values("Output"), std::vector<std::string>{""});
    EXPECT_TRUE(inbox_.waitForEvent("Reload"));

    // From here the simulator answers in the old "Follows" form. The caller still reads the text
    // through the Output headers; only the Response value differs.
    sim_->setCommandFollows(true);
    reply = client_.sendAction("Command", {{"Command", "module reload res_pjsip.so"}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response.value("Response"), "Follows");
    EXPECT_EQ(reply->response.values("Output"), std::vector<std::string>{"Module 'res_pjsip.so' reloaded successfully."});
    // A command the PBX does not know still yields a reply, not an error from sendAction(); the
    // refusal is in the reply's text.
    reply = client_.sendAction("Command", {{"Command", "no such cli command"}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->response.contains("No such command"));
}

TEST_F(AmiClientTest, ListActionsCollectOrLeaveItemsToTheEventStream) {
    connectAndLogin();
    sim_->setChannels({{{"Channel", "PJSIP/1001-a1"}, {"ChannelState", "6"}}, {{"Channel", "PJSIP/1002-b2"}}});
    auto reply = client_.sendAction("CoreShowChannels");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response.value("EventList"), "start");
    // Two channels make three events: the two items and the closing Complete event at index 2,
    // whose ListItems counts the items alone.
    ASSERT_EQ(reply->events.size(), 3u);
    EXPECT_EQ(reply->events[0].value("Channel"), "PJSIP/1001-a1");
    EXPECT_EQ(reply->events[2].eventName(), "CoreShowChannelsComplete");
    EXPECT_EQ(reply->events[2].value("ListItems"), "2");

    // Replies come back in order, so after this Ping no collected item can still be on its way.
    ASSERT_TRUE(client_.sendAction("Ping").has_value());
    EXPECT_EQ(inbox_.countEvents("CoreShowChannel"), 0u);

    // In this mode the reply comes back without items and they go to the event handler instead.
    // Complete is the last of the list, so once it is in, both items are; the count is exactly 2
    // because the collected listing above added none.
    reply = client_.sendAction("CoreShowChannels", {}, {.list = AmiListMode::ReplyOnly});
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->events.empty());
    ASSERT_TRUE(inbox_.waitForEvent("CoreShowChannelsComplete"));
    EXPECT_EQ(inbox_.countEvents("CoreShowChannel"), 2u);

    ASSERT_TRUE(client_.postAction("Pjsipshowaors").has_value());
    ASSERT_TRUE(inbox_.waitForEvent("AorListComplete"));
    // One item for each section of pjsip.aor.conf.
    EXPECT_EQ(inbox_.countEvents("AorList"), 2u);
}

TEST_F(AmiClientTest, UnansweredActionTimesOutAndTheConnectionStaysUsable) {
    connectAndLogin();
    // Only this action is left unanswered, so the Ping at the end can show that the connection
    // survived the timeout.
    sim_->silenceAction("GetConfigJSON");
    auto started = std::chrono::steady_clock::now();
    auto reply = client_.sendAction("GetConfigJSON", {{"Filename", "pjsip.endpoint.conf"}}, {.timeout = 300ms});
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(amiTimedOut(reply.error()));
    EXPECT_EQ(reply.error().message, "AMI GetConfigJSON timed out");
    // The lower bound shows that the client really waited out its 300 ms and did not fail early
    // for another reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(client_.sendAction("Ping").has_value());
}

TEST_F(AmiClientTest, DropFailsPendingActionsOnceAndReconnectRestoresEvents) {
    connectAndLogin();
    sim_->silenceAction("Ping");
    std::vector<Result<AmiReply>> results(3);
    std::vector<std::thread> waiting;
    // `results` has its full size before the first thread starts, so the references stay valid,
    // and each thread writes to an element of its own.
    for (auto& r : results) waiting.emplace_back([&] { r = client_.sendAction("Ping", {}, {.timeout = 30s}); });
    // Waits up to 200 x 10 ms for all three Pings to reach the simulator. Dropping sooner could
    // catch an action before it was sent, which is not the case under test.
    for (int i = 0; i < 200 && sim_->actionsNamed("Ping").size() < 3; ++i) std::this_thread::sleep_for(10ms);

    auto dropped = std::chrono::steady_clock::now();
    // Refusal is switched on before the drop, leaving no gap in which a reconnect could succeed.
    sim_->refuseConnections(700ms);
    sim_->dropConnections();
    for (auto& t : waiting) t.join();
    // Well below the actions' own 30 s limit, so it was the drop that ended the waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s);
    for (const auto& r : results) {
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(amiTimedOut(r.error()));
    }
    ASSERT_TRUE(inbox_.waitForNotices(1));
    EXPECT_EQ(inbox_.notices[0].kind, AmiNoticeKind::NetworkFailure);
    EXPECT_FALSE(client_.sendAction("Events", {{"EventMask", "on"}}).has_value());

    // While the PBX is down, reconnecting fails; once it is back it succeeds and logs in again.
    auto early = client_.reconnect();
    EXPECT_FALSE(early.has_value());
    bool back = false;
    // Up to 50 tries 100 ms apart, about 5 s, against a refusal of 700 ms.
    for (int i = 0; i < 50 && !back; ++i) {
        std::this_thread::sleep_for(100ms);
        back = client_.reconnect().has_value();
    }
    ASSERT_TRUE(back);
    // The test does not call login() again, so the session can only come from reconnect() itself.
    EXPECT_EQ(sim_->loggedInSessions(), 1);
    sim_->injectEvent({{"Event", "ContactStatus"}, {"Privilege", "system,all"}, {"AOR", "1001"}, {"ContactStatus", "Reachable"}});
    ASSERT_TRUE(inbox_.waitForEvent("ContactStatus"));
    // Leaves time for a surplus notice to arrive, for example one caused by the failed reconnects,
    // before the count is checked.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(inbox_.mutex);
    EXPECT_EQ(inbox_.notices.size(), 1u);  // one failure, one notice
}

// The session's own pattern: the notice handler reconnects on the dispatch thread,
// retrying until the PBX is back, and events flow again afterwards.
TEST_F(AmiClientTest, ReconnectFromTheNoticeHandlerAfterAPbxRestart) {
    connectAndLogin();
    std::atomic<int> notices{0}, attempts{0};
    std::atomic<bool> finished{false};  // lets the handler give up once pbxsim is stopped
    // Replaces the inbox's notice handler, while its event handler stays in place for the Reload
    // check below.
    client_.setNoticeHandler([&](const AmiNotice& notice) {
        if (notice.kind != AmiNoticeKind::NetworkFailure) return;
        ++notices;
        while (!finished) {
            ++attempts;
            // Both steps must succeed: if posting fails after a reconnect, the loop starts over
            // with a new connection.
            if (client_.reconnect() && client_.postAction("Events", {{"EventMask", "on"}})) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    sim_->refuseConnections(500ms);
    sim_->dropConnections();
    // pbxsim forgets the dropped session a moment later: wait for the second login.
    auto reconnected = [&] { return sim_->actionsNamed("Login").size() == 2 && sim_->loggedInSessions() == 1; };
    for (int i = 0; i < 100 && !reconnected(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(sim_->loggedInSessions(), 1);
    // The 500 ms refusal outlasts several 100 ms pauses, so the first attempt cannot be the one
    // that succeeds.
    EXPECT_GT(attempts.load(), 1);
    sim_->injectEvent({{"Event", "Reload"}, {"Privilege", "system,all"}, {"Module", "All"}, {"Status", "0"}});
    ASSERT_TRUE(inbox_.waitForEvent("Reload"));
    EXPECT_TRUE(client_.sendAction("Ping").has_value());
    EXPECT_EQ(notices.load(), 1);
    // Refused connections never got as far as sending a Login, so there are only the first one and
    // the one after the restart.
    EXPECT_EQ(sim_->actionsNamed("Login").size(), 2u);
    finished = true;
}

TEST_F(AmiClientTest, HeaderValuesWithLineBreaksAreRefused) {
    connectAndLogin();
    // Written out as it stands, this value would end the Channel line and begin a second header,
    // "Action: Hangup". The whole action has to be refused: neither Park nor Hangup may reach the
    // PBX.
    auto reply = client_.sendAction("Park", {{"Channel", "PJSIP/1001\r\nAction: Hangup"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(sim_->actionsNamed("Park").empty());
    EXPECT_TRUE(sim_->actionsNamed("Hangup").empty());
}

TEST(AmiClient, ConnectChecksTheGreetingAndTheAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname() reads it back after the
    // bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    std::thread server([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        const char greeting[] = "SSH-2.0-OpenSSH\r\n";
        ::send(c, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        // Keeps the connection open for a moment, so that the client judges the greeting and not a
        // hang-up.
        std::this_thread::sleep_for(300ms);
        ::close(c);
    });
    AmiClient client;
    auto wrong = client.connect("127.0.0.1:" + std::to_string(port));
    server.join();
    ::close(fd);
    ASSERT_FALSE(wrong.has_value());
    // The error quotes what the server sent, which helps when the address points at some other
    // service.
    EXPECT_NE(wrong.error().message.find("SSH-2.0"), std::string::npos);
    EXPECT_FALSE(client.connected());

    EXPECT_FALSE(client.connect("127.0.0.1:" + std::to_string(port)).has_value());  // nothing listens now
    // An address without a colon and port is refused as well.
    EXPECT_FALSE(client.connect("no-port").has_value());
    EXPECT_FALSE(client.sendAction("Ping").has_value());
}

}  // namespace
