// Progress of the console's long runs (bulk generation, removal): a run records its
// latest step under an id the browser knows, and the page that started it asks
// /extensionprogress?id=... for it every moment, so the administrator sees how far it
// is instead of a page that hangs for minutes.
//
// The table has a lock of its own, never held across anything but the table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct HttpRequest;
struct HttpResponse;

// The table keeps at most this many runs (the oldest go first); one finished run is
// kept this long for a page that looks late.
inline constexpr std::size_t maxProgressRuns = 64;
inline constexpr int progressKeepSeconds = 600;

struct ProgressView {
    std::string label;   // what the run does ("Deleting extension 1001…")
    std::string step;    // its latest step
    long long elapsedSeconds = 0;
    bool finished = false;
    bool failed = false;
    std::string location;  // where the browser goes once finished
    std::string message;   // why it failed
};

// A fresh id: 32 lower-case hexadecimal digits from the system's random source.
std::optional<std::string> newProgressId();
// Whether the text has the form of an id (a browser may bring one of its own making).
bool validProgressId(std::string_view id);

void progressBegin(const std::string& id, std::string label);
void progressStep(const std::string& id, std::string step);
void progressFinish(const std::string& id, bool failed, std::string location, std::string message);
std::optional<ProgressView> findProgress(const std::string& id);

// GET /extensionprogress?id=...: the run as JSON ("known" true, "label", "step",
// "elapsed", "finished", "failed", "location", "message"), or {"known":false} when the
// table has no such run (yet). Behind the administrator gate.
void extensionProgressPage(const HttpRequest& request, HttpResponse& response);
