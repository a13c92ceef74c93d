/*
 * Places and follows simulated calls through PbxSim::control(). placeCall() returns the id by
 * which callState(), waitForCallEnd() and hangUpCaller() name the call; the contact functions need
 * no call.
 */
#include "tests/support/pbx_calls.h"

#include <stdexcept>
#include <thread>

namespace {
Json checked(PbxSim& pbx, const Json& request) {
    Json answer = pbx.control(request);
    if (!answer.value("ok", false)) throw std::runtime_error("pbxsim: " + answer.dump());
    return answer;
}
}  // namespace

int placeCall(PbxSim& pbx, Json plan) {
    // The plan is a copy, so the caller's object stays as it was; a "cmd" already in it is
    // overwritten.
    plan["cmd"] = "call";
    return checked(pbx, plan).at("id").get<int>();
}

Json callState(PbxSim& pbx, int id) { return checked(pbx, Json{{"cmd", "call_state"}, {"id", id}}); }

Json waitForCallEnd(PbxSim& pbx, int id, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Json state = callState(pbx, id);
        // Tested before the deadline, so a call found ended on the last poll is still returned.
        if (state.value("done", false)) return state;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("call never ended: " + state.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void hangUpCaller(PbxSim& pbx, int id) { checked(pbx, Json{{"cmd", "caller_hangup"}, {"id", id}}); }

void registerContact(PbxSim& pbx, const std::string& aor) { checked(pbx, Json{{"cmd", "register_contact"}, {"aor", aor}}); }

void unregisterContact(PbxSim& pbx, const std::string& aor) {
    checked(pbx, Json{{"cmd", "unregister_contact"}, {"aor", aor}});
}
