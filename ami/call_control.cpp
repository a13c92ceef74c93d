/*
 * Turns call-control requests into PBX actions: each bool function builds its headers and returns
 * the verdict of amiActionAccepted unchanged. Parking without a named timeout channel first asks
 * amiBridgedChannel for one, which can cost an extra exchange with the PBX. The redirect headers
 * are built apart from the sending, by a function that needs no session. Nothing here keeps state
 * between calls.
 */
#include "ami/call_control.h"

#include "ami/actions.h"
#include "core/log.h"
#include "core/settings.h"

std::string amiBridgedChannel(const AmiSession& session, const std::string& channel) {
    if (!session) return {};
    // Collect mode gathers the list items in the reply's events, which both searches below read.
    auto listed = session->sendAction("CoreShowChannels", {}, {.list = AmiListMode::Collect});
    if (!listed) {
        Log(DEBUG, "amiBridgedChannel: CoreShowChannels:", listed.error().message);
        return {};
    }
    std::string bridge;
    // Two passes are needed because the other party may be listed ahead of the channel whose
    // bridge id identifies it.
    for (const AmiMessage& item : listed->events)
        if (item.value("Channel") == channel) bridge = item.value("BridgeId");
    // Without this stop, the second pass would pair the channel with another one that has no
    // bridge either.
    if (bridge.empty()) return {};
    // The first other member wins: with A, B and C listed in that order in one bridge, asking for
    // A gives B and asking for B gives A.
    for (const AmiMessage& item : listed->events)
        if (item.value("BridgeId") == bridge && item.value("Channel") != channel) return item.value("Channel");
    return {};
}

bool amiPark(const AmiSession& session, const std::string& channel, const std::string& timeoutChannel) {
    Log(DEBUG, "amiPark", channel);
    AmiHeaders headers{{"Channel", channel}, {"Timeout", std::to_string(settings().parkTimeoutMs)}};
    std::string parker = timeoutChannel.empty() ? amiBridgedChannel(session, channel) : timeoutChannel;
    // A failed lookup and an unbridged channel look the same here; the park is still sent, only
    // without this header.
    if (!parker.empty()) headers.emplace_back("TimeoutChannel", parker);
    else Log(DEBUG, "amiPark: no channel bridged with", channel);
    return amiActionAccepted(session, "amiPark", "Park", headers);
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
                             {{"Channel", channel}, {"Direction", direction == "both" ? "all" : direction},
                              {"State", state}});
}

AmiHeaders redirectHeaders(const std::string& channel, const std::string& exten, const std::string& context,
                           const std::string& extraChannel, const std::string& extraExten,
                           const std::string& extraContext) {
    // An extra context alone does not make a dual redirect; it is dropped here.
    if (extraChannel.empty() && extraExten.empty())
        return {{"Priority", "1"}, {"Channel", channel}, {"Exten", exten}, {"Context", context}};
    AmiHeaders headers{{"Priority", "1"}, {"ExtraPriority", "1"}, {"Channel", channel}};
    if (!extraChannel.empty()) headers.emplace_back("ExtraChannel", extraChannel);
    headers.emplace_back("Exten", exten);
    // Moving A to 100 with extra channel B and no extra extension gives Exten 100 and ExtraExten
    // 100.
    if (!extraExten.empty()) headers.emplace_back("ExtraExten", extraExten);
    else if (!extraChannel.empty()) headers.emplace_back("ExtraExten", exten);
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
