// INVITE, SIP_RING, CK_ANSWER and CK_HANGUP, and the `incomingcalls` table they check.
#include "hub/call_screen.h"

#include "core/guarded_slot.h"
#include "core/log.h"
#include "core/state.h"
#include "hub/handlers.h"

using hubdetail::textMember;

namespace {
// Guarded by the state lock.
std::vector<IncomingCall> incomingcalls;

// Allocated on first use and never deleted, so the slot stays usable by threads still running
// while static objects are destroyed at exit.
GuardedSlot<CallScreenHooks>& callScreenHooks() {
    static auto* slot = new GuardedSlot<CallScreenHooks>;
    return *slot;
}

std::string uuidReply(const char* type, const std::string& uuid) {
    OrderedJson reply;
    reply["type"] = type;
    reply["uuid"] = uuid;
    return encodeJson(reply);
}
}  // namespace

std::vector<IncomingCall>& incomingCallsLocked() { return incomingcalls; }

void setCallScreenHooks(CallScreenHooks hooks) { callScreenHooks().set(std::move(hooks)); }

// Calls its own copy of the hook, so replacing the hooks meanwhile does not destroy the function
// being run.
void tellCallScreenRegistered(const WsConn& conn, const std::string& deviceToken) {
    if (auto hook = callScreenHooks().get().registered) hook(conn, deviceToken);
}

Result<> wsINVITE(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsINVITE from", conn->remoteAddress());
    return {};
}

void wsSIPRing(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsSIPRing from", conn->remoteAddress(), "uuid", hubdetail::textOrEmpty(message, "uuid"));
}

// Without both text members this returns with no reply, unlike wsCKHangup, which answers with a
// 500.
void wsCKANSWER(const WsConn& conn, const Json& message) {
    auto uuid = textMember(message, "uuid");
    auto token = textMember(message, "device_token");
    if (!uuid || !token) {
        Log(DEBUG, "wsCKANSWER: uuid and device_token are required");
        return;
    }
    int matched = 0;
    {
        auto lock = lockStateExclusive();
        for (IncomingCall& call : incomingcalls) {
            // An entry already answered matches again, so a repeated CK_ANSWER is counted,
            // answered and passed to the hook once more.
            if (call.uuid != *uuid || call.device_token != *token) continue;
            call.answered = 1;
            ++matched;
        }
    }
    Log(DEBUG, "wsCKANSWER: uuid", *uuid, "matched", matched, "pending calls");
    const std::string reply = uuidReply("CK_ANSWER 200", *uuid);
    // One reply goes out per matching entry: two entries with this uuid and token give two
    // replies, none gives silence. The hook below runs once at most.
    for (int i = 0; i < matched; ++i) replyToConnection(conn, reply);
    if (auto hook = callScreenHooks().get().answered; hook && matched > 0) hook(*uuid, *token);
}

void wsCKHangup(const WsConn& conn, const Json& message) {
    auto uuid = textMember(message, "uuid");
    auto token = textMember(message, "device_token");
    if (!uuid || !token) {
        Log(DEBUG, "wsCKHangup: uuid and device_token are required");
        // Echoes the uuid if only the token was missing, otherwise an empty text.
        replyToConnection(conn, uuidReply("CK_HANGUP 500", uuid.value_or(std::string())));
        return;
    }
    {
        auto lock = lockStateExclusive();
        if (incomingcalls.empty()) Log(DEBUG, "No device to HANGUP!");
        // The token is not compared, so one device's hangup marks the entries of all devices
        // offered this uuid; they stay in the table.
        for (IncomingCall& call : incomingcalls)
            if (call.uuid == *uuid) call.hungup = 1;
    }
    // Sent even when no entry matched, and the hook runs then too.
    replyToConnection(conn, uuidReply("CK_HANGUP 200", *uuid));
    if (auto hook = callScreenHooks().get().hungUp) hook(*uuid, *token);
}
