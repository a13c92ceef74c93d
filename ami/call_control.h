// The call-control actions the apps ask for over the WebSocket. Each sends one action
// on the session, waits for the PBX's answer and gives true when it accepted.
#pragma once

#include "ami/session.h"

#include <string>

bool amiPark(const AmiSession& session, const std::string& channel);
bool amiAtxFer(const AmiSession& session, const std::string& channel, const std::string& exten,
               const std::string& context);
bool amiMuteAudio(const AmiSession& session, const std::string& channel, const std::string& direction,
                  const std::string& state);
bool amiRedirect(const AmiSession& session, const std::string& channel, const std::string& exten,
                 const std::string& context, const std::string& extraChannel, const std::string& extraExten,
                 const std::string& extraContext);
// The channels come back as "CoreShowChannel" events, which the event task forwards
// to every app.
bool amiCoreShowChannels(const AmiSession& session);

// The "Redirect" headers for the arguments (besides "Action").
AmiHeaders redirectHeaders(const std::string& channel, const std::string& exten, const std::string& context,
                           const std::string& extraChannel, const std::string& extraExten,
                           const std::string& extraContext);
