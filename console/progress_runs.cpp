/*
 * Keeps the progress of long runs in memory: the run writes through begin, step and finish, and
 * the browser's polling reads it back as JSON. One mutex guards the table; the functions that use
 * it take the lock themselves and findProgress hands out a copy, so no reference to a run outlives
 * the lock. progressBegin has to come first, because a step or finish for an id not in the table
 * is silently dropped.
 */
#include "console/progress_runs.h"

#include "console/session.h"
#include "core/json.h"
#include "core/uuid.h"
#include "net/http.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    ProgressView view;
    // Times come from the steady clock, so setting the system clock does not distort them. The end
    // time has a meaning only once view.finished is true.
    Clock::time_point begun;
    Clock::time_point ended;
};

std::mutex runsLock;
std::map<std::string, Run> runs;

// Under runsLock: forgets runs finished long ago, then the oldest while too many.
void makeRoomLocked(Clock::time_point now) {
    std::erase_if(runs, [&](const auto& entry) {
        return entry.second.view.finished && now - entry.second.ended > std::chrono::seconds(progressKeepSeconds);
    });
    // Stops one below the limit to leave a place for the run about to be added: at 64 runs one
    // goes, and the insertion makes 64 again. The oldest by start goes even if it is still
    // running.
    while (runs.size() >= maxProgressRuns) {
        auto oldest = std::min_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
            return a.second.begun < b.second.begun;
        });
        runs.erase(oldest);
    }
}

}  // namespace

std::optional<std::string> newProgressId() {
    auto uuid = newUuidV4();
    if (!uuid) return std::nullopt;
    // A UUID's 36 characters less its 4 hyphens leave the 32 digits validProgressId asks for.
    std::erase(*uuid, '-');
    return uuid;
}

bool validProgressId(std::string_view id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void progressBegin(const std::string& id, std::string label) {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(runsLock);
    makeRoomLocked(now);
    runs[id] = Run{ProgressView{.label = std::move(label), .step = "Starting"}, now, {}};
}

void progressStep(const std::string& id, std::string step) {
    std::lock_guard lock(runsLock);
    if (auto it = runs.find(id); it != runs.end()) it->second.view.step = std::move(step);
}

void progressFinish(const std::string& id, bool failed, std::string location, std::string message) {
    std::lock_guard lock(runsLock);
    auto it = runs.find(id);
    if (it == runs.end()) return;
    it->second.view.finished = true;
    it->second.view.failed = failed;
    it->second.view.location = std::move(location);
    it->second.view.message = std::move(message);
    it->second.ended = Clock::now();
}

std::optional<ProgressView> findProgress(const std::string& id) {
    std::lock_guard lock(runsLock);
    auto it = runs.find(id);
    if (it == runs.end()) return std::nullopt;
    ProgressView view = it->second.view;
    // A finished run's time stands still: one that took 90 seconds reads 90 however late the page
    // asks.
    Clock::time_point until = view.finished ? it->second.ended : Clock::now();
    view.elapsedSeconds = std::chrono::duration_cast<std::chrono::seconds>(until - it->second.begun).count();
    return view;
}

void extensionProgressPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    std::string id = request.query.get("id");
    // A malformed id is never looked up and gets the same answer as an unknown one.
    auto view = validProgressId(id) ? findProgress(id) : std::nullopt;
    // Not an error: the page asks before its run has begun (and a browser would log a 404).
    if (!view) return httpJson(response, encodeJson(OrderedJson{{"known", false}}));
    httpJson(response, encodeJson(OrderedJson{{"known", true},
                                              {"label", view->label},
                                              {"step", view->step},
                                              {"elapsed", view->elapsedSeconds},
                                              {"finished", view->finished},
                                              {"failed", view->failed},
                                              {"location", view->location},
                                              {"message", view->message}}));
}
