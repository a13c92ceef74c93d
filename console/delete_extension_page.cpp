// /deleteextension: removes one extension through the PBX's framework. The page
// answers at once with a small progress page; the removal runs on the worker pool and
// reports its steps, which the page shows while it waits, and where to go when done:
// /extensions?msg=deleted&ext=N or ?msg=delete_failed&ext=N.
#include "console/extension_pages.h"

#include "ami/config_sync.h"
#include "ami/session.h"
#include "console/extension_form.h"
#include "console/extension_tools.h"
#include "console/progress_runs.h"
#include "console/session.h"
#include "core/log.h"
#include "core/text.h"
#include "core/workers.h"
#include "net/http.h"
#include "pkg/delexts/delexts.h"

namespace {

void logLine(std::string_view text) { writeStdoutLine(localTimestampPrefix() + std::string(text)); }

void runRemoval(const std::string& id, const std::string& number) {
    const ExtensionTools& tools = extensionTools();
    auto outcome = delexts::Delete(
        RunContext::withTimeout(removalTimeout), {number},
        {.PHPPath = tools.php, .ConfPath = tools.freepbxConf, .Reload = true, .Parallel = 1,
         .Logger = [id](std::string_view line) {
             writeStdoutLine("[delexts] " + localTimestampPrefix() + std::string(line));
             progressStep(id, std::string(line));
         },
         .PerCallTimeout = removalCallTimeout, .FwconsolePath = tools.fwconsoleForRemoval,
         .ReloadTimeout = removalReloadTimeout});
    bool failed = outcome.Err.has_value();
    for (const delexts::Result& result : outcome.Results) {
        if (result.Err) {
            failed = true;
            logLine("EXT " + result.Ext + " FAILED: " + result.Err->message);
        } else {
            logLine("EXT " + result.Ext + " OK: " + result.Output);
        }
    }
    if (outcome.Err) logLine("Batch error: " + outcome.Err->message);

    progressStep(id, "Reading the extensions back from the PBX");
    amiGetConfigJson(amiSession());
    std::string location =
        std::string("/extensions?msg=") + (failed ? "delete_failed" : "deleted") + "&ext=" + queryEscape(number);
    progressFinish(id, failed, location, outcome.Err ? outcome.Err->message : std::string());
}

// The page the browser shows while the removal runs; it asks for the run's progress
// every half second and goes on 300 ms after the run has finished.
std::string progressPage(const std::string& number, const std::string& id) {
    std::string n = htmlEscape(number);
    return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Deleting )" + n + R"(…</title>
<style>
  body { font-family: system-ui, sans-serif; background: #f4f5f7; margin: 0; display: flex; min-height: 100vh;
         align-items: center; justify-content: center; }
  .card { background: #fff; border-radius: 10px; box-shadow: 0 2px 12px rgba(0,0,0,.12); padding: 32px 40px;
          text-align: center; min-width: 320px; }
  .spinner { width: 42px; height: 42px; margin: 0 auto 18px; border: 4px solid #dde1e6; border-top-color: #2f6fde;
             border-radius: 50%; animation: spin 0.9s linear infinite; }
  .step { color: #555; font-size: 14px; margin-top: 10px; word-break: break-word; }
  .failed .spinner { animation: none; border-top-color: #c62828; }
  @keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="card" id="card">
  <div class="spinner"></div>
  <div>Deleting extension )" + n + R"(…</div>
  <div class="step" id="step">Starting</div>
  <div class="step" id="elapsed"></div>
  <noscript><p><a href="/extensions">Back to the extensions</a> (the deletion goes on without this page).</p></noscript>
</div>
<script>
(function () {
  var id = ")" + id + R"(";
  var started = Date.now();
  function poll() {
    fetch("/extensionprogress?id=" + id, { credentials: "same-origin" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (run) {
        if (run && !run.known) run = null;
        document.getElementById("elapsed").textContent = Math.round((Date.now() - started) / 1000) + " s";
        if (run) document.getElementById("step").textContent = run.step;
        if (run && run.finished) {
          if (run.failed) document.getElementById("card").className = "card failed";
          setTimeout(function () { window.location.replace(run.location); }, 300);
          return;
        }
        setTimeout(poll, 500);
      })
      .catch(function () { setTimeout(poll, 1000); });
  }
  poll();
})();
</script>
</body>
</html>
)";
}

}  // namespace

void deleteExtensionPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminPost(request, response)) return;
    std::string number(trimAsciiSpace(request.formValue("number")));
    if (!validExtensionNumber(number)) return httpError(response, "Invalid extension number", 400);
    auto id = newProgressId();
    if (!id) return httpError(response, "Deletion not started: the random source failed", 500);
    progressBegin(*id, "Deleting extension " + number + "…");
    postToWorkers([id = *id, number] { runRemoval(id, number); });
    httpHtml(response, progressPage(number, *id));
}
