// AMI_* messages: each checks its members and hands the action to the PBX link,
// waiting for its answer on this connection's own thread. Nothing is sent back.
#include "core/guarded_slot.h"
#include "core/json_members.h"
#include "core/log.h"
#include "hub/call_control_ops.h"
#include "hub/handlers.h"
#include "hub/pbx_waits.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {
GuardedSlot<CallControlOps> installed;

using Clock = std::chrono::steady_clock;

// The channel list an AMI_CORESHOWCHANNELS brings reaches every app (the PBX's events
// are broadcast), so asking again sooner gains no one anything: at most one action
// starts in this window, whichever connections ask. An app asking in a loop drove
// dozens of actions a second, and as many lists into every other app.
constexpr auto channelListWindow = std::chrono::seconds(1);

// Coalesces the requests: one that comes when no action started within the window
// runs at once, on its connection's turn; the first repeat inside the window books an
// action for the window's end, off any connection, and every further repeat before
// then is covered by it. Each request is thus followed by an action that starts no
// earlier than it did, and no connection waits longer than for its own action.
class ChannelListRequests {
public:
    enum class Turn { Now, AtWindowEnd, Covered };
    struct Decision {
        Turn turn;
        Clock::time_point at;  // AtWindowEnd: when to start
    };

    Decision ask(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (waiting_) return {Turn::Covered, {}};
        if (now >= nextStart_) {
            nextStart_ = now + channelListWindow;
            return {Turn::Now, now};
        }
        waiting_ = true;
        Clock::time_point at = nextStart_;
        nextStart_ = at + channelListWindow;
        return {Turn::AtWindowEnd, at};
    }
    // The booked action starts (or cannot run): later repeats book the next window.
    void started() {
        std::lock_guard lock(mutex_);
        waiting_ = false;
    }

private:
    std::mutex mutex_;
    Clock::time_point nextStart_{};
    bool waiting_ = false;  // an action is booked for the window's end
};

ChannelListRequests channelListRequests;

bool noSession(const char* operation) {
    Log(DEBUG, operation, "failed: no session");
    return false;
}

CallControlOps withDefaults(CallControlOps ops) {
    if (!ops.park) ops.park = [](const std::string&, const std::string&) { return noSession("amiPark"); };
    if (!ops.attendedTransfer)
        ops.attendedTransfer = [](const std::string&, const std::string&, const std::string&) {
            return noSession("amiAtxFer");
        };
    if (!ops.muteAudio)
        ops.muteAudio = [](const std::string&, const std::string&, const std::string&) {
            return noSession("amiMuteAudio");
        };
    if (!ops.redirect)
        ops.redirect = [](const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&) { return noSession("amiRedirect"); };
    if (!ops.coreShowChannels) ops.coreShowChannels = [] { return noSession("amiCoreShowChannels"); };
    return ops;
}

}  // namespace

void setCallControlOps(CallControlOps ops) { installed.set(std::move(ops)); }

CallControlOps callControlOps() { return withDefaults(installed.get()); }

void wsAMICoreShowChannels(const WsConn& conn) {
    Log(DEBUG, "wsAMICoreShowChannels from", conn->remoteAddress());
    auto decision = channelListRequests.ask(Clock::now());
    switch (decision.turn) {
    case ChannelListRequests::Turn::Covered:
        Log(DEBUG, "wsAMICoreShowChannels: covered by the list already due");
        return;
    case ChannelListRequests::Turn::AtWindowEnd: {
        // One booked action at a time sleeps on a PBX-wait thread until it is due.
        bool booked = pbxWaits().tryPost([at = decision.at] {
            std::this_thread::sleep_until(at);
            channelListRequests.started();
            bool accepted = callControlOps().coreShowChannels();
            Log(DEBUG, "wsAMICoreShowChannels (booked) accepted:", accepted);
        });
        if (booked) {
            Log(DEBUG, "wsAMICoreShowChannels: asked again within the window; the list follows at its end");
        } else {
            channelListRequests.started();
            Log(DEBUG, "wsAMICoreShowChannels failed: too many messages wait for the PBX");
        }
        return;
    }
    case ChannelListRequests::Turn::Now: {
        bool accepted = callControlOps().coreShowChannels();
        Log(DEBUG, "wsAMICoreShowChannels accepted:", accepted);
        return;
    }
    }
}

void wsAMIPark(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIPark from", conn->remoteAddress());
    auto members = jsonTextMembers(message, {"channel"});
    if (!members) {
        Log(DEBUG, "param channel required!");
        return;
    }
    auto& [channel] = *members;
    // Optional: the party the parked call returns to (a text, as every member here).
    std::string timeoutChannel;
    if (auto named = message.find("timeout_channel"); named != message.end() && named->is_string())
        timeoutChannel = named->get<std::string>();
    bool accepted = callControlOps().park(channel, timeoutChannel);
    Log(DEBUG, "wsAMIPark accepted:", accepted);
}

void wsAMIATXFER(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIATXFER from", conn->remoteAddress());
    auto members = jsonTextMembers(message, {"channel", "exten", "context"});
    if (!members) {
        Log(DEBUG, "params required!");
        return;
    }
    auto& [channel, exten, context] = *members;
    bool accepted = callControlOps().attendedTransfer(channel, exten, context);
    Log(DEBUG, "wsAMIATXFER accepted:", accepted);
}

void wsAMIMuteAudio(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIMuteAudio from", conn->remoteAddress());
    auto members = jsonTextMembers(message, {"channel", "direction", "state"});
    if (!members) {
        Log(DEBUG, "Missing params!");
        return;
    }
    auto& [channel, direction, state] = *members;
    bool accepted = callControlOps().muteAudio(channel, direction, state);
    Log(DEBUG, "wsAMIMuteAudio accepted:", accepted);
}

void wsAMIRedirect(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIRedirect from", conn->remoteAddress());
    auto members =
        jsonTextMembers(message, {"channel", "exten", "context", "extra_channel", "extra_exten", "extra_context"});
    if (!members) {
        Log(DEBUG, "params missing!");
        return;
    }
    auto& [channel, exten, context, extraChannel, extraExten, extraContext] = *members;
    bool accepted = callControlOps().redirect(channel, exten, context, extraChannel, extraExten, extraContext);
    Log(DEBUG, "wsAMIRedirect accepted:", accepted);
}
