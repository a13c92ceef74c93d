// The call-control actions the apps ask for over the WebSocket. Each sends one action
// on the session, waits for the PBX's answer and gives true when it accepted.
#pragma once

#include "ami/session.h"

#include <string>

// Parks the channel. The PBX calls the party named by "TimeoutChannel" back when the
// park times out (and announces the space to it): `timeoutChannel` when the app named
// one, else the channel bridged with the parked one as the PBX lists it now. Without
// one the PBX would take the parked channel as its own parker and hang up the other.
bool amiPark(const AmiSession& session, const std::string& channel, const std::string& timeoutChannel = {});
// The channel that shares a bridge with `channel` in the PBX's channel list (empty
// when it is in no bridge or alone there).
std::string amiBridgedChannel(const AmiSession& session, const std::string& channel);
bool amiAtxFer(const AmiSession& session, const std::string& channel, const std::string& exten,
               const std::string& context);
// The apps' direction "both" is the PBX's "all"; "in", "out" and "all" pass unchanged.
bool amiMuteAudio(const AmiSession& session, const std::string& channel, const std::string& direction,
                  const std::string& state);
bool amiRedirect(const AmiSession& session, const std::string& channel, const std::string& exten,
                 const std::string& context, const std::string& extraChannel, const std::string& extraExten,
                 const std::string& extraContext);
// The channels come back as "CoreShowChannel" events, which the event task forwards
// to every app.
bool amiCoreShowChannels(const AmiSession& session);

// The "Redirect" headers for the arguments (besides "Action"). With an extra channel
// and no extra extension, both channels go to the main extension: the PBX refuses a
// dual redirect without "ExtraExten".
AmiHeaders redirectHeaders(const std::string& channel, const std::string& exten, const std::string& context,
                           const std::string& extraChannel, const std::string& extraExten,
                           const std::string& extraContext);
