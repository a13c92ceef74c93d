// The calls the service is waking callees for, with the devices each one alerted: the
// entries of `incomingcalls` (one per device), the INCOMING_CALL and CALL_ENDED messages
// and pushes, and what the call screens (CK_ANSWER, CK_HANGUP, REGISTER) and the PBX's
// contact events mean for a call. Guarded by the state lock; every function here takes
// it itself and sends only after releasing it.
#pragma once

#include "hub/ws_hub.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The AGI session of a call, told what happens to it elsewhere. Each call is posted to
// the session's own strand by the session; these never block.
class CallWaker {
public:
    virtual ~CallWaker() = default;
    // A contact event for the callee's extension: look at its contacts again.
    virtual void contactMayBeThere() = 0;
    // A device declined before the call was answered.
    virtual void declined() = 0;
};

// One device a call alerts: a registration with the extension, Register_Status 1 and a
// valid token.
struct CallDevice {
    std::string token;
    std::string username;
    bool connected = false;  // has an open connection
    bool awake = false;      // Awake_Status is "1"
};

// The devices to alert for a call to `exten`, in the order of the registrations.
std::vector<CallDevice> devicesToAlert(const std::string& exten);

struct OfferedCall {
    std::string uuid;
    std::string exten;
    std::string from;
    std::string fromName;
};

// Adds the call and one `incomingcalls` entry per device, then sends INCOMING_CALL to
// every connected device and hands one PUSH_NOTIFY_DATA per user with a device that is
// not connected or not awake to the workers. Gives the number of pushes.
int offerCall(const OfferedCall& call, const std::vector<CallDevice>& devices, std::weak_ptr<CallWaker> waker);

// Reasons a device is told the call ended.
inline constexpr const char* endedAnswered = "answered";
inline constexpr const char* endedAnsweredElsewhere = "answered_elsewhere";
inline constexpr const char* endedDeclined = "declined";
inline constexpr const char* endedCallerGone = "caller_gone";
inline constexpr const char* endedTimeout = "timeout";
inline constexpr const char* endedNoAnswer = "no_answer";

// Ends the call: CALL_ENDED with the reason to every connected device and every pushed
// user not told yet. The entry stays for the ended-call retention (a device that
// registers later is told at once), then leaves with its `incomingcalls` entries at the
// next offer or pruneEndedCalls, whichever comes first.
void endOfferedCall(const std::string& uuid, const std::string& reason);
// Drops the ended calls past their retention, with their `incomingcalls` entries.
void pruneEndedCalls();

// Hooks of the call screens and the PBX (main.cpp wires them).
void onCallScreenAnswered(const std::string& uuid, const std::string& deviceToken);
void onCallScreenHungUp(const std::string& uuid, const std::string& deviceToken);
void onCallScreenRegistered(const WsConn& conn, const std::string& deviceToken);
void onCalleeContactStatus(const std::string& aor, const std::string& status);

// The INCOMING_CALL and CALL_ENDED texts.
std::string incomingCallMessage(const OfferedCall& call);
std::string callEndedMessage(const std::string& uuid, const std::string& reason);

// How many ended calls the table keeps at most, however recent (a flood of short calls);
// how long each stays is the setting TANDREL_CALL_ENDED_KEEP_S.
inline constexpr std::size_t endedCallsKeptLimit = 10000;
