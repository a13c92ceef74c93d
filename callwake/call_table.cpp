// The table of offered calls. Nothing here is traced with a device token: traces name
// the call's uuid, its extension and counts.
#include "callwake/call_table.h"

#include "callwake/call_wake_counters.h"
#include "callwake/call_wake_settings.h"
#include "cloud/relay.h"
#include "cloud/relay_call_pushes.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "core/workers.h"
#include "hub/call_screen.h"
#include "store/registered.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

namespace {

// The two told marks let onCallScreenRegistered skip what a device has already heard. A mark stays
// unset when no connection was open at sending time, so the device catches up when it registers.
struct TableDevice {
    std::string token;
    std::string username;
    bool toldStartOnSocket = false;  // INCOMING_CALL went out on an open connection
    bool toldEndOnSocket = false;    // CALL_ENDED went out on an open connection
    bool endedElsewhere = false;     // its CALL_ENDED ("answered_elsewhere") is decided
};

// Pushes are addressed by username, so a user with several devices has one entry here and gets one
// push for them. toldEnd can become true only after pushed is, since tellEndedLocked skips users
// that were not pushed.
struct TableUser {
    std::string username;
    bool pushed = false;      // got the INCOMING_CALL push
    bool toldEnd = false;     // got its CALL_ENDED push
};

// An offered call becomes answered (answeredBy set) or declined, whichever comes first, and can
// end from any of these states. The waker is weak, so an entry kept after the end does not keep
// its session alive.
struct TableCall {
    OfferedCall call;
    std::vector<TableDevice> devices;
    std::vector<TableUser> users;
    std::weak_ptr<CallWaker> waker;
    std::string answeredBy;  // device token of the CK_ANSWER
    bool declined = false;
    bool ended = false;
    std::string reason;
    std::chrono::steady_clock::time_point endedAt{};
};

// Guarded by the state lock; calls in the order they were offered.
std::deque<TableCall> calls;

// The pointer is good only while the state lock is held and nothing is pruned: erasing from the
// deque can invalidate pointers to the calls that remain.
TableCall* findLocked(const std::string& uuid) {
    for (TableCall& c : calls)
        if (c.call.uuid == uuid) return &c;
    return nullptr;
}

// Drops ended calls past their retention, and the oldest ended ones beyond the limit,
// with their `incomingcalls` entries.
void pruneLocked(std::chrono::steady_clock::time_point now) {
    const auto endedCallRetention = callWakeSettings().endedRetention;
    std::size_t ended = 0;
    // Counted before the loop, because the limit test needs to know how many ended calls are left
    // at each step.
    for (const TableCall& c : calls) ended += c.ended ? 1 : 0;
    std::set<std::string> gone;
    for (auto it = calls.begin(); it != calls.end();) {
        // A live call is kept whatever its age. The deque is in offer order, so a surplus leaves
        // from the earliest offered: with 10002 recently ended calls the first two go, the count
        // falls to 10000 and the limit test stops matching.
        bool expired = it->ended && (now - it->endedAt >= endedCallRetention || ended > endedCallsKeptLimit);
        if (!expired) {
            ++it;
            continue;
        }
        --ended;
        gone.insert(it->call.uuid);
        it = calls.erase(it);
    }
    if (gone.empty()) return;
    std::vector<IncomingCall>& entries = incomingCallsLocked();
    std::erase_if(entries, [&](const IncomingCall& e) { return gone.contains(e.uuid); });
}

// What to send once the lock is released: frames to a device's connections (with a
// mark to set on the device when one was there) and pushes.
struct SocketSend {
    std::string uuid;
    std::string token;
    std::shared_ptr<const std::string> text;
    bool TableDevice::*toldMark = nullptr;
};

struct Sends {
    std::vector<SocketSend> sockets;
    std::vector<std::pair<std::string, RelayTable>> pushes;
};

// Sends; then sets the marks of the devices that had a connection.
void run(Sends& sends) {
    // These point into sends.sockets, which must not change before the marks are set below.
    std::vector<const SocketSend*> told;
    for (const SocketSend& s : sends.sockets) {
        // Connections are looked up at sending time, so a device that connected or left since the
        // decision is treated as it is now.
        auto conns = openConnectionsOfDeviceToken(s.token);
        for (const WsConn& conn : conns) replyToConnection(conn, *s.text);
        if (!conns.empty() && s.toldMark) told.push_back(&s);
    }
    for (auto& [username, data] : sends.pushes) {
        // Counted before the queue is tried, so a push counts once whichever of the two ways it
        // takes.
        countPushSent();
        // A push that finds the sender's queue full goes to the workers on a fresh connection.
        if (!queueCallPush(username, data)) postToWorkers([username, data] { httpPushNotifyData(username, data); });
    }
    if (told.empty()) return;
    auto lock = lockStateExclusive();
    for (const SocketSend* s : told) {
        // The call is looked up again by uuid: the lock was free during the sends, and the entry
        // may have been pruned meanwhile.
        TableCall* c = findLocked(s->uuid);
        if (!c) continue;
        for (TableDevice& d : c->devices)
            if (d.token == s->token) d.*(s->toldMark) = true;
    }
}

// Has the same names and values as incomingCallMessage; a field added to one must be added to the
// other if pushes and frames are to agree.
RelayTable incomingCallData(const OfferedCall& call) {
    return {{"type", "INCOMING_CALL"}, {"uuid", call.uuid}, {"exten", call.exten}, {"from", call.from},
            {"from_name", call.fromName}};
}

RelayTable callEndedData(const std::string& uuid, const std::string& reason) {
    return {{"type", "CALL_ENDED"}, {"uuid", uuid}, {"reason", reason}};
}

}  // namespace

std::string incomingCallMessage(const OfferedCall& call) {
    OrderedJson message;
    message["type"] = "INCOMING_CALL";
    message["uuid"] = call.uuid;
    message["exten"] = call.exten;
    message["from"] = call.from;
    message["from_name"] = call.fromName;
    return encodeJson(message);
}

std::string callEndedMessage(const std::string& uuid, const std::string& reason) {
    OrderedJson message;
    message["type"] = "CALL_ENDED";
    message["uuid"] = uuid;
    message["reason"] = reason;
    return encodeJson(message);
}

std::vector<CallDevice> devicesToAlert(const std::string& exten) {
    std::vector<CallDevice> devices;
    for (const WSRegister& r : findAllRegisteredWithExten(exten)) {
        if (r.Register_Status != 1 || !isValidDeviceToken(r.Device_Token)) continue;
        // A token registered more than once is alerted once, and its first usable registration
        // gives the username and the awake flag.
        bool seen = std::any_of(devices.begin(), devices.end(), [&](const CallDevice& d) { return d.token == r.Device_Token; });
        if (seen) continue;
        devices.push_back({r.Device_Token, r.Username, false, r.Awake_Status == "1"});
    }
    for (CallDevice& d : devices) d.connected = !openConnectionsOfDeviceToken(d.token).empty();
    return devices;
}

// Decides who gets what before taking the lock, then puts the call in the table, and sends last.
// The entry has to be there before the sends: run() sets the toldStartOnSocket marks on it, and a
// quick answer or hang-up from a device must find it.
int offerCall(const OfferedCall& call, const std::vector<CallDevice>& devices, std::weak_ptr<CallWaker> waker) {
    TableCall entry;
    entry.call = call;
    entry.waker = std::move(waker);
    auto startText = std::make_shared<const std::string>(incomingCallMessage(call));
    Sends sends;
    for (const CallDevice& d : devices) {
        entry.devices.push_back({d.token, d.username});
        auto user = std::find_if(entry.users.begin(), entry.users.end(),
                                 [&](const TableUser& u) { return u.username == d.username; });
        if (user == entry.users.end()) {
            entry.users.push_back({d.username});
            // push_back may move the vector's storage, so the iterator is taken afresh.
            user = entry.users.end() - 1;
        }
        // One device out of reach is enough to push to its user. A user with one connected, awake
        // device and one unconnected device gets a frame on the first and a single push; a
        // connected device that is not awake gets the frame as well as the push.
        if (!d.connected || !d.awake) user->pushed = true;
        if (d.connected) sends.sockets.push_back({call.uuid, d.token, startText, &TableDevice::toldStartOnSocket});
    }
    for (const TableUser& u : entry.users)
        if (u.pushed) sends.pushes.emplace_back(u.username, incomingCallData(call));
    {
        auto lock = lockStateExclusive();
        pruneLocked(std::chrono::steady_clock::now());
        std::vector<IncomingCall>& entries = incomingCallsLocked();
        for (const TableDevice& d : entry.devices) entries.push_back({call.uuid, d.token, 0, 0});
        // The entry is moved from here, so its devices and users must be read before this.
        calls.push_back(std::move(entry));
    }
    countDevicesAlerted(static_cast<int>(devices.size()));
    // This counts users, not devices: three sleeping devices of one user give 1.
    int pushes = static_cast<int>(sends.pushes.size());
    run(sends);
    return pushes;
}

namespace {
// CALL_ENDED with `reason` to the call's devices and pushed users not told yet; with
// `except`, to every one but that device (and a user only when it has another device).
void tellEndedLocked(TableCall& c, const std::string& reason, const std::string* except, Sends& sends) {
    auto text = std::make_shared<const std::string>(callEndedMessage(c.call.uuid, reason));
    for (TableDevice& d : c.devices) {
        // Devices already told "answered_elsewhere" are left out when endOfferedCall comes later,
        // so the frame with the final reason then goes to the device that answered.
        if (d.endedElsewhere || (except && d.token == *except)) continue;
        if (except) d.endedElsewhere = true;
        sends.sockets.push_back({c.call.uuid, d.token, text, &TableDevice::toldEndOnSocket});
    }
    for (TableUser& u : c.users) {
        if (!u.pushed || u.toldEnd) continue;
        if (except) {
            // A push reaches a user, not a device, so a user whose single device answered must not
            // hear "answered_elsewhere". Their toldEnd stays false, and endOfferedCall pushes them
            // the final reason.
            bool another = std::any_of(c.devices.begin(), c.devices.end(), [&](const TableDevice& d) {
                return d.username == u.username && d.token != *except;
            });
            if (!another) continue;
        }
        // Set under the lock as the push is decided, so a later end skips this user even if the
        // push has not gone out yet.
        u.toldEnd = true;
        sends.pushes.emplace_back(u.username, callEndedData(c.call.uuid, reason));
    }
}
}  // namespace

// The first end wins: an unknown uuid or a call that has ended already returns without sending,
// and the stored reason stays as it was.
void endOfferedCall(const std::string& uuid, const std::string& reason) {
    Sends sends;
    {
        auto lock = lockStateExclusive();
        TableCall* c = findLocked(uuid);
        if (!c || c->ended) return;
        c->ended = true;
        c->reason = reason;
        c->endedAt = std::chrono::steady_clock::now();
        tellEndedLocked(*c, reason, nullptr, sends);
    }
    Log(DEBUG, "callwake: call", uuid, "ended:", reason);
    // run() may take the state lock itself, so it has to come after the block that holds it.
    run(sends);
}

void pruneEndedCalls() {
    auto lock = lockStateExclusive();
    pruneLocked(std::chrono::steady_clock::now());
}

// The first answer wins, and an earlier decline or end blocks it. The call is not ended here: its
// entry stays live until endOfferedCall, while the other devices are told at once.
void onCallScreenAnswered(const std::string& uuid, const std::string& deviceToken) {
    Sends sends;
    {
        auto lock = lockStateExclusive();
        TableCall* c = findLocked(uuid);
        if (!c || c->ended || c->declined || !c->answeredBy.empty()) return;
        c->answeredBy = deviceToken;
        tellEndedLocked(*c, endedAnsweredElsewhere, &deviceToken, sends);
    }
    Log(DEBUG, "callwake: call", uuid, "answered on a device;", sends.sockets.size(), "others told");
    run(sends);
}

// A hang-up counts as a decline only while the call is unanswered. The declined flag also keeps a
// second device's hang-up from reaching the session again. The devices are not told here; that
// happens when endOfferedCall runs.
void onCallScreenHungUp(const std::string& uuid, const std::string& deviceToken) {
    std::shared_ptr<CallWaker> waker;
    {
        auto lock = lockStateExclusive();
        TableCall* c = findLocked(uuid);
        if (!c || c->ended || c->declined || !c->answeredBy.empty()) return;
        bool offered = std::any_of(c->devices.begin(), c->devices.end(),
                                   [&](const TableDevice& d) { return d.token == deviceToken; });
        if (!offered) return;  // only a device the call was offered to declines it
        c->declined = true;
        // The strong reference keeps the session alive until declined() has been called outside
        // the lock; it is null when the session is already gone.
        waker = c->waker.lock();
    }
    Log(DEBUG, "callwake: call", uuid, "declined on a device");
    if (waker) waker->declined();
}

void onCallScreenRegistered(const WsConn& conn, const std::string& deviceToken) {
    std::vector<std::string> texts;
    {
        auto lock = lockStateExclusive();
        for (TableCall& c : calls) {
            for (TableDevice& d : c.devices) {
                if (d.token != deviceToken) continue;
                // A call that ended before the device could be told of it gives CALL_ENDED alone,
                // without an INCOMING_CALL first.
                if (c.ended && !d.endedElsewhere && !d.toldEndOnSocket) {
                    // Marked under the lock before the reply goes out, so another registration
                    // with the same token does not collect the same text again.
                    d.toldEndOnSocket = true;
                    texts.push_back(callEndedMessage(c.call.uuid, c.reason));
                } else if (!c.ended && !d.endedElsewhere && !d.toldStartOnSocket) {
                    d.toldStartOnSocket = true;
                    texts.push_back(incomingCallMessage(c.call));
                }
            }
        }
    }
    for (const std::string& text : texts) replyToConnection(conn, text);
}

// Any status but these two is taken as a hint that the callee may be reachable; the session checks
// the contacts itself. Several live calls to one extension are each told.
void onCalleeContactStatus(const std::string& aor, const std::string& status) {
    if (status == "Removed" || status == "Unreachable") return;
    std::vector<std::shared_ptr<CallWaker>> wakers;
    {
        // A shared lock is enough because the table is only read; the strong pointers carry the
        // sessions past its release.
        auto lock = lockStateShared();
        for (const TableCall& c : calls)
            if (!c.ended && c.call.exten == aor)
                if (auto w = c.waker.lock()) wakers.push_back(std::move(w));
    }
    for (auto& w : wakers) w->contactMayBeThere();
}
