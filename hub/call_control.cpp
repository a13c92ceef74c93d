// AMI_* messages: each checks its members and hands the action to the PBX link,
// waiting for its answer on this connection's own thread. Nothing is sent back.
#include "core/guarded_slot.h"
#include "core/json_members.h"
#include "core/log.h"
#include "hub/call_control_ops.h"
#include "hub/handlers.h"


namespace {
GuardedSlot<CallControlOps> installed;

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
    bool accepted = callControlOps().coreShowChannels();
    Log(DEBUG, "wsAMICoreShowChannels accepted:", accepted);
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
