#include "ami/call_control.h"

#include "ami/actions.h"
#include "core/log.h"
#include "hub/call_control_ops.h"

bool amiPark(const AmiSession& session, const std::string& channel) {
    Log(DEBUG, "amiPark", channel);
    return amiActionAccepted(session, "amiPark", "Park", {{"Channel", channel}, {"Timeout", "120000"}});
}

bool amiAtxFer(const AmiSession& session, const std::string& channel, const std::string& exten,
               const std::string& context) {
    Log(DEBUG, "amiAtxFer", channel);
    return amiActionAccepted(session, "amiAtxFer", "Atxfer",
                             {{"Channel", channel}, {"Exten", exten}, {"Context", context}});
}

bool amiMuteAudio(const AmiSession& session, const std::string& channel, const std::string& direction,
                  const std::string& state) {
    Log(DEBUG, "amiMuteAudio", channel);
    return amiActionAccepted(session, "amiMuteAudio", "MuteAudio",
                             {{"Channel", channel}, {"Direction", direction}, {"State", state}});
}

AmiHeaders redirectHeaders(const std::string& channel, const std::string& exten, const std::string& context,
                           const std::string& extraChannel, const std::string& extraExten,
                           const std::string& extraContext) {
    if (extraChannel.empty() && extraExten.empty())
        return {{"Priority", "1"}, {"Channel", channel}, {"Exten", exten}, {"Context", context}};
    AmiHeaders headers{{"Priority", "1"}, {"ExtraPriority", "1"}, {"Channel", channel}};
    if (!extraChannel.empty()) headers.emplace_back("ExtraChannel", extraChannel);
    headers.emplace_back("Exten", exten);
    if (!extraExten.empty()) headers.emplace_back("ExtraExten", extraExten);
    headers.emplace_back("Context", context);
    headers.emplace_back("ExtraContext", extraContext);
    return headers;
}

bool amiRedirect(const AmiSession& session, const std::string& channel, const std::string& exten,
                 const std::string& context, const std::string& extraChannel, const std::string& extraExten,
                 const std::string& extraContext) {
    Log(DEBUG, "amiRedirect", channel);
    return amiActionAccepted(session, "amiRedirect", "Redirect",
                             redirectHeaders(channel, exten, context, extraChannel, extraExten, extraContext));
}

bool amiCoreShowChannels(const AmiSession& session) {
    Log(DEBUG, "amiCoreShowChannels");
    // The reply is only the acknowledgement; the channel events go to the event task.
    return amiActionAccepted(session, "amiCoreShowChannels", "CoreShowChannels", {},
                             {.list = AmiListMode::ReplyOnly});
}
