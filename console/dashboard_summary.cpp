/*
 * Takes the counts afresh for each request and answers with one JSON object. The sources are read
 * one after another, so the figures are not a single consistent snapshot. The calls figure comes
 * from a function that setCallsInProgressSource puts in a guarded slot and the handler fetches
 * when it needs it.
 */
#include "console/dashboard_summary.h"

#include "ami/link_state.h"
#include "console/session.h"
#include "core/guarded_slot.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "hub/ws_hub.h"
#include "store/extensions.h"
#include "store/joinrequests.h"
#include "store/registered.h"

#include <chrono>

namespace {

GuardedSlot<std::function<int()>> callsInProgress;

// Apps report "1" while they are in the foreground.
constexpr std::string_view awakeMark = "1";

long long unixSeconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

void setCallsInProgressSource(std::function<int()> source) { callsInProgress.set(std::move(source)); }

void dashboardSummaryPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    long long devices = 0, awake = 0;
    for (const WSRegister& r : allRegistered()) {
        // Awake devices are counted among the registered ones only, so awake never exceeds
        // devices.
        if (r.Register_Status != 1) continue;
        ++devices;
        if (r.Awake_Status == awakeMark) ++awake;
    }
    long long reachable = 0, unreachable = 0;
    for (const Extension& e : allExtensions()) {
        // An extension is reachable while the PBX holds a contact for it.
        if (e.Status == "Reachable") ++reachable;
        else ++unreachable;
    }
    bool cloudRegistered;
    {
        // The shared lock covers just this read and is released before the remaining sources are
        // asked.
        auto lock = lockStateShared();
        cloudRegistered = !coreState().apikey.empty();
    }
    const AmiLinkState link = amiLinkState();
    // pbx_since is 0 while the link's time still holds the clock's epoch.
    OrderedJson reply = {{"apps", static_cast<long long>(clientCount())},
                         {"devices", devices},
                         {"awake", awake},
                         {"pbx_up", link.up},
                         {"pbx_since", link.since == std::chrono::system_clock::time_point{} ? 0 : unixSeconds(link.since)},
                         {"cloud_registered", cloudRegistered},
                         {"reachable", reachable},
                         {"unreachable", unreachable}};
    // A failed count leaves join_waiting out instead of sending a false 0; the other figures still
    // go out.
    auto waiting = dbCountWaitingJoinRequests();
    if (waiting) reply["join_waiting"] = *waiting;
    else Log(DEBUG, "dashboardSummary: counting join requests failed:", waiting.error().message);
    // The slot is read once, so the source tested is also the one called, even if another is set
    // meanwhile.
    if (auto source = callsInProgress.get()) reply["calls"] = source();
    httpJson(response, encodeJsonLine(reply));
}
