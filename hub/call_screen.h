// The call-screen side of the hub: pending incoming calls.
#pragma once

#include "hub/ws_hub.h"

#include <functional>
#include <string>
#include <vector>

// One pending incoming call as offered to one device.
struct IncomingCall {
    std::string uuid;
    std::string device_token;
    int answered = 0;  // set by CK_ANSWER from that device
    int hungup = 0;    // set by CK_HANGUP from any device
};

// The `incomingcalls` table; the caller holds the state lock (exclusive to change).
// The call-wake service adds the entries of the calls it offers and removes them a
// while after each call ended.
std::vector<IncomingCall>& incomingCallsLocked();

// What the call-wake service learns from the call screens, told after the state lock
// is released and the reply queued. main.cpp fills them; empty ones do nothing.
struct CallScreenHooks {
    // CK_ANSWER that matched a pending call.
    std::function<void(const std::string& uuid, const std::string& deviceToken)> answered;
    // CK_HANGUP with both members.
    std::function<void(const std::string& uuid, const std::string& deviceToken)> hungUp;
    // A complete REGISTER, once it was answered.
    std::function<void(const WsConn& conn, const std::string& deviceToken)> registered;
};
void setCallScreenHooks(CallScreenHooks hooks);
// The registered hook, for the registrations' handler.
void tellCallScreenRegistered(const WsConn& conn, const std::string& deviceToken);
