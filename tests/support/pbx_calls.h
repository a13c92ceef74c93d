// Calls placed through pbxsim's FastAGI caller: the PBX running the provisioned dialplan
// line towards the server's call-wake service, and the callee's SIP contact coming and
// going.
#pragma once

#include "core/json.h"
#include "tests/support/pbxsim.h"

#include <chrono>
#include <string>

// How the simulated call goes (members of pbxsim's "call" command, "agi" and "exten"
// included).
int placeCall(PbxSim& pbx, Json plan);
// What the service sent and how the call ended: "done", "closed_by", "caller_gone",
// "hangup_cause", "commands", "variables", and the monotonic times in microseconds.
Json callState(PbxSim& pbx, int id);
// The state once the connection is closed; throws when that takes longer than `wait`.
Json waitForCallEnd(PbxSim& pbx, int id, std::chrono::milliseconds wait = std::chrono::seconds(20));
void hangUpCaller(PbxSim& pbx, int id);
// The extension's contact registers (or leaves), with its ContactStatus event.
void registerContact(PbxSim& pbx, const std::string& aor);
void unregisterContact(PbxSim& pbx, const std::string& aor);
