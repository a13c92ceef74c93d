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
#include "console/templates.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/workers.h"
#include "net/http.h"
#include "net/route_paths.h"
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
    std::string location = std::string(routepath::extensions) + "?msg=" + (failed ? "delete_failed" : "deleted") +
                           "&ext=" + queryEscape(number);
    progressFinish(id, failed, location, outcome.Err ? outcome.Err->message : std::string());
}

// The page the browser shows while the removal runs (templates/deleteextension.html);
// it asks for the run's progress every half second and goes on 300 ms after the run
// has finished.
constexpr char progressTemplate[] = "deleteextension";

Result<std::string> progressPage(const std::string& number, const std::string& id) {
    return renderTemplate(progressTemplate, templateData(Json{{"Number", number}, {"Id", id}}));
}

}  // namespace

void deleteExtensionPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminPost(request, response)) return;
    std::string number(trimAsciiSpace(request.formValue("number")));
    if (!validExtensionNumber(number)) return httpError(response, "Invalid extension number", 400);
    auto id = newProgressId();
    if (!id) return httpError(response, "Deletion not started: the random source failed", 500);
    // Drawn before the removal starts, so that a page that cannot be drawn starts nothing.
    auto page = progressPage(number, *id);
    if (!page) {
        Log(ERROR, "render", std::string(progressTemplate) + ":", page.error().message);
        return httpError(response, page.error().message, 500);
    }
    progressBegin(*id, "Deleting extension " + number + "…");
    postToWorkers([id = *id, number] { runRemoval(id, number); });
    httpHtml(response, std::move(*page));
}
