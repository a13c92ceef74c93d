// AMI_* messages: each checks its members and hands the action to the PBX link,
// waiting for its answer on this connection's own thread. Nothing is sent back.
#include "core/log.h"
#include "hub/call_control_ops.h"
#include "hub/handlers.h"

#include <mutex>

using hubdetail::textMember;

namespace {
std::mutex opsMutex;
CallControlOps installed;

bool noSession(const char* operation) {
    Log(DEBUG, operation, "failed: no session");
    return false;
}

CallControlOps withDefaults(CallControlOps ops) {
    if (!ops.amiPark) ops.amiPark = [](const std::string&) { return noSession("amiPark"); };
    if (!ops.amiAtxFer)
        ops.amiAtxFer = [](const std::string&, const std::string&, const std::string&) { return noSession("amiAtxFer"); };
    if (!ops.amiMuteAudio)
        ops.amiMuteAudio = [](const std::string&, const std::string&, const std::string&) {
            return noSession("amiMuteAudio");
        };
    if (!ops.amiRedirect)
        ops.amiRedirect = [](const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) { return noSession("amiRedirect"); };
    if (!ops.amiCoreShowChannels) ops.amiCoreShowChannels = [] { return noSession("amiCoreShowChannels"); };
    return ops;
}

std::string traceOf(const Json& message) { return encodeJson(message); }
}  // namespace

void setCallControlOps(CallControlOps ops) {
    std::lock_guard lock(opsMutex);
    installed = std::move(ops);
}

CallControlOps callControlOps() {
    std::lock_guard lock(opsMutex);
    return withDefaults(installed);
}

void wsAMICoreShowChannels(const WsConn& conn) {
    Log(DEBUG, "wsAMICoreShowChannels from", conn->remoteAddress());
    bool accepted = callControlOps().amiCoreShowChannels();
    Log(DEBUG, "wsAMICoreShowChannels accepted:", accepted);
}

void wsAMIPark(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIPark", traceOf(message));
    auto channel = textMember(message, "channel");
    if (!channel) {
        Log(DEBUG, "param channel required!");
        return;
    }
    bool accepted = callControlOps().amiPark(*channel);
    Log(DEBUG, "wsAMIPark accepted:", accepted);
}

void wsAMIATXFER(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIATXFER", traceOf(message));
    auto channel = textMember(message, "channel");
    auto exten = textMember(message, "exten");
    auto context = textMember(message, "context");
    if (!channel || !exten || !context) {
        Log(DEBUG, "params required!");
        return;
    }
    bool accepted = callControlOps().amiAtxFer(*channel, *exten, *context);
    Log(DEBUG, "wsAMIATXFER accepted:", accepted);
}

void wsAMIMuteAudio(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIMuteAudio", traceOf(message));
    auto channel = textMember(message, "channel");
    auto direction = textMember(message, "direction");
    auto state = textMember(message, "state");
    if (!channel || !direction || !state) {
        Log(DEBUG, "Missing params!");
        return;
    }
    bool accepted = callControlOps().amiMuteAudio(*channel, *direction, *state);
    Log(DEBUG, "wsAMIMuteAudio accepted:", accepted);
}

void wsAMIRedirect(const WsConn& conn, const Json& message) {
    Log(DEBUG, "wsAMIRedirect", traceOf(message));
    auto channel = textMember(message, "channel");
    auto exten = textMember(message, "exten");
    auto context = textMember(message, "context");
    auto extraChannel = textMember(message, "extra_channel");
    auto extraExten = textMember(message, "extra_exten");
    auto extraContext = textMember(message, "extra_context");
    if (!channel || !exten || !context || !extraChannel || !extraExten || !extraContext) {
        Log(DEBUG, "params missing!");
        return;
    }
    bool accepted =
        callControlOps().amiRedirect(*channel, *exten, *context, *extraChannel, *extraExten, *extraContext);
    Log(DEBUG, "wsAMIRedirect accepted:", accepted);
}
