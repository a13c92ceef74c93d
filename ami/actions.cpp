/*
 * Sends one AMI action and turns its outcome into a single bool, tracing the reason for each
 * failure on the way. A missing session, a failed send and a reply with the error text all come
 * out as false, so callers can't tell them apart except in the trace.
 */
#include "ami/actions.h"

#include "core/log.h"

bool amiReplyPasses(const AmiReply& reply) {
    static constexpr std::string_view mark = "Error";
    // The match is case-sensitive and by substring, so a header value such as "NoErrorSeen" fails
    // the reply as well.
    if (reply.response.contains(mark)) return false;
    for (const AmiMessage& event : reply.events)
        if (event.contains(mark)) return false;
    return true;
}

namespace {
std::string replyTrace(const AmiReply& reply) {
    std::string text;
    for (const auto& [name, value] : reply.response.headers) text += name + ": " + value + "; ";
    return text;
}
}  // namespace

bool amiActionAccepted(const AmiSession& session, const char* what, std::string_view action,
                       const AmiHeaders& headers, AmiActionOptions options) {
    if (!session) {
        Log(DEBUG, what, "failed: no AMI session");
        return false;
    }
    auto reply = session->sendAction(action, headers, options);
    if (!reply) {
        Log(DEBUG, what, "failed:", reply.error().message);
        return false;
    }
    Log(DEBUG, what, "reply:", replyTrace(*reply));
    return amiReplyPasses(*reply);
}

bool amiCommand(const AmiSession& session, const std::string& command) {
    Log(DEBUG, "amiCommand:", command);
    return amiActionAccepted(session, "amiCommand", "Command", {{"Command", command}});
}
