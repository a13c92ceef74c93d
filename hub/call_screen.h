// The call-screen side of the hub: pending incoming calls.
#pragma once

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
// Nothing in the server adds entries yet: a component that records offered calls
// appends here.
std::vector<IncomingCall>& incomingCallsLocked();
