// The AMI session task and the event task that keeps the session alive.
#include "ami/session.h"

#include "ami/config_sync.h"
#include "ami/contact_status.h"
#include "ami/events.h"
#include "ami/link_state.h"
#include "core/config_keys.h"
#include "core/guarded_slot.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/state.h"
#include "store/extensions.h"

#include <mutex>
#include <atomic>
#include <thread>

namespace {

GuardedSlot<AmiSession> glo_ami;
std::atomic<bool> loggedIn{false};  // events on, no network failure since

// Logged in with events on, or not: for /readyz, /metrics and the dashboard.
void setLinkUp(bool up) {
    loggedIn = up;
    setPbxLinkUp(up);
    noteAmiLink(up);
}

constexpr auto reconnectPause = std::chrono::seconds(1);

// After a network failure: every second until the PBX takes us back, then events on
// again. The sync and the AOR query of session start are not repeated.
void reconnectUntilBack(AmiClient& client) {
    for (;;) {
        std::this_thread::sleep_for(reconnectPause);
        auto back = client.reconnect();
        if (back) break;
        Log(DEBUG, "AMI reconnect failed:", back.error().message);
    }
    Log(DEBUG, "AMI reconnected");
    countPbxReconnect();
    if (auto posted = client.postAction("Events", {{"EventMask", "on"}}); !posted)
        Log(DEBUG, "AMI Events after reconnect:", posted.error().message);
    else setLinkUp(true);
}

}  // namespace

AmiSession amiSession() { return glo_ami.get(); }

bool amiLinkUp() { return loggedIn; }

void setAmiSession(AmiSession session) { glo_ami.set(std::move(session)); }

void attachEventTask(AmiClient& client) {
    client.setEventHandler([](const AmiEvent& event) { dispatchAmiEvent(event); });
    client.setNoticeHandler([&client](const AmiNotice& notice) {
        if (notice.kind == AmiNoticeKind::Error) {
            Log(DEBUG, "AMI error:", notice.text);
            return;
        }
        Log(DEBUG, "AMI network failure:", notice.text);
        setLinkUp(false);
        reconnectUntilBack(client);
    });
}

void startAMI() {
    Log(DEBUG, "START AMI");
    readFileAMIContactStatus();
    if (auto loaded = dbLoadExtensions(); !loaded) logRed("dbLoadExtensions: " + loaded.error().message);
    if (auto contacts = dbMyContactsInitIfNeeded(); !contacts)
        logRed("dbMyContactsInitIfNeeded: " + contacts.error().message);

    auto client = std::make_shared<AmiClient>();
    if (auto connected = client->connect(); !connected) fatal("AMI: " + connected.error().message);

    attachEventTask(*client);
    setAmiSession(client);

    if (auto login = client->login(configValue(configkey::amiUsername), configValue(configkey::amiPassword)); !login)
        fatal("AMI login failed: " + login.error().message);

    auto pong = client->sendAction("Ping");
    if (!pong) fatal("AMI Ping failed: " + pong.error().message);
    Log(DEBUG, "AMI Ping:", pong->response.value("Response"), pong->response.value("Ping"));

    if (auto events = client->postAction("Events", {{"EventMask", "on"}}); !events)
        fatal("AMI Events failed: " + events.error().message);
    setLinkUp(true);

    amiGetConfigJson(client);

    if (auto aors = client->postAction("Pjsipshowaors"); !aors)
        Log(DEBUG, "AMI Pjsipshowaors:", aors.error().message);
}
