// The list, add and edit pages. Adding and editing write the PBX's configuration
// through the bulk generator; one generator run at a time, since every run writes the
// same import file. While a run goes on, its log lines are the progress the form's
// page shows (the form sends the id of its run in the field "progress").
#include "console/extension_pages.h"

#include "ami/config_sync.h"
#include "ami/session.h"
#include "console/extension_form.h"
#include "console/extension_tools.h"
#include "console/page_common.h"
#include "console/progress_runs.h"
#include "console/session.h"
#include "console/templates.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/utf8.h"
#include "net/http.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "pbxconf/pjsip.h"
#include "pbxconf/reload.h"
#include "pkg/addexts/addexts.h"
#include "store/extension_admin.h"
#include "store/schema.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// Held around a generator run and the storing and re-syncing after it.
std::timed_mutex generatorRuns;

// The request's bound, kept a little inside the listener's limit for handlers, so that
// a run that runs out of time is still answered with its own message rather than the
// listener's 503.
Clock::time_point requestDeadline() {
    Clock::duration listenerLimit = std::chrono::milliseconds(settings().httpHandlerTimeoutMs) - std::chrono::seconds(2);
    Clock::duration bound = std::min<Clock::duration>(generatorRequestTimeout,
                                                       std::max<Clock::duration>(listenerLimit, std::chrono::seconds(1)));
    return Clock::now() + bound;
}

void logLine(std::string_view text) { writeStdoutLine(localTimestampPrefix() + std::string(text)); }

// The SIP password never reaches the browser: the edit form starts empty and an empty
// box keeps the password the extension has.
OrderedJson extensionRecord(const Extension& e) {
    return OrderedJson{{"Number", e.Number},         {"Displayname", e.Displayname},
                       {"Email", e.Email},           {"Status", e.Status},
                       {"Contacts", e.Contacts},     {"Source", e.Source},
                       {"Secret", ""},               {"Devicetype", e.Devicetype},
                       {"Public", e.Public},         {"Webrtc", e.Webrtc},
                       {"Mediaencryption", e.Mediaencryption}, {"Directmedia", e.Directmedia},
                       {"Canblock", e.Canblock},     {"Canunlist", e.Canunlist},
                       {"Canaddlist", e.Canaddlist}, {"Candial", e.Candial},
                       {"Ver", e.Ver},
                       // The list's badge: the PBX's word, or that it holds no contact.
                       {"StatusLabel", e.Status.empty() ? std::string("No contact") : e.Status}};
}

// These pages answer a render failure with the loader's own words.
constexpr std::string_view loaderWording = "";

// The extensions table keeps these three in extensionTextWidth characters; a longer
// value would make the row's save fail after the PBX has taken the extension.
constexpr std::size_t storedTextLimit = extensionTextWidth;

// Why the form's texts cannot be used, or nothing. They fill the import template's
// cells, so none may hold a later placeholder; `longestNumber` is the number that
// makes the patterns longest.
std::optional<std::string> formValueProblem(const std::string& displayname, const std::string& secret,
                                            const std::string& email, const std::string& longestNumber) {
    const std::pair<const char*, const std::string*> values[] = {
        {"Display name", &displayname}, {"SIP password", &secret}, {"E-mail", &email}};
    const char* tokens[] = {"x2", "x3", "x4"};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (auto clash = laterPlaceholderIn(*values[i].second, tokens[i]))
            return std::string(values[i].first) + " must not contain " + *clash +
                   ": the import template uses it as a placeholder";
        std::string stored = *values[i].second;  // the secret is no pattern
        for (auto at = stored.find("{ext}"); i != 1 && at != std::string::npos;
             at = stored.find("{ext}", at + longestNumber.size()))
            stored.replace(at, 5, longestNumber);
        if (utf8CharacterCount(stored) > storedTextLimit)
            return std::string(values[i].first) + " is longer than " + std::to_string(storedTextLimit) + " characters";
    }
    return std::nullopt;
}

// The settings that exist only on this server: public, canblock, canunlist,
// canaddlist, candial. A missing public or canblock field counts as `listedAndBlock`,
// the other three as no.
Extension permissionsFromForm(const HttpRequest& request, std::string_view listedAndBlock) {
    Extension permissions;
    permissions.Public = toYesNo(request.formValue("public"), listedAndBlock);
    permissions.Canblock = toYesNo(request.formValue("canblock"), listedAndBlock);
    permissions.Canunlist = toYesNo(request.formValue("canunlist"), "no");
    permissions.Canaddlist = toYesNo(request.formValue("canaddlist"), "no");
    permissions.Candial = toYesNo(request.formValue("candial"), "no");
    return permissions;
}

// The run's progress (when the form named one) beside the server's standard log.
struct RunProgress {
    std::string id;  // empty: the form asked for none

    RunProgress(const HttpRequest& request, std::string label) {
        std::string asked = request.postFormValue("progress");
        if (!validProgressId(asked)) return;
        id = asked;
        progressBegin(id, std::move(label));
    }
    addexts::LoggerFunc logger() const {
        return [id = id](std::string_view line) {
            logLine(line);
            if (!id.empty()) progressStep(id, std::string(line));
        };
    }
    void step(std::string text) const {
        if (!id.empty()) progressStep(id, std::move(text));
    }
    void finish(bool failed, std::string message) const {
        if (!id.empty()) progressFinish(id, failed, failed ? "" : routepath::extensions, std::move(message));
    }
};

// The settings every generator run of these pages shares; the caller fills the rest.
template <class GeneratorOptions>
GeneratorOptions withFixedSettings(GeneratorOptions options, const std::string& webrtc, const RunProgress& progress) {
    const ExtensionTools& tools = extensionTools();
    options.TemplatePath = tools.templateFor(webrtc);
    options.OutPath = tools.importFile();
    options.MediaEncryption = webrtc == "yes" ? "dtls" : "no";
    options.WebRtc = webrtc;
    options.FwconsolePath = tools.fwconsoleForImport;
    options.DoImport = true;
    options.DoReload = true;
    options.Timeout = generatorToolTimeout;
    options.Logger = progress.logger();
    return options;
}

// A generated extension as its row, with the permissions the form chose.
Extension generatedRow(const addexts::GeneratedExt& generated, Extension permissions) {
    permissions.Number = generated.Extension;
    permissions.Displayname = generated.DisplayName;
    permissions.Email = generated.Email;
    permissions.Secret = generated.Secret;
    permissions.Webrtc = generated.WebRtc;
    permissions.Mediaencryption = generated.MediaEncryption;
    permissions.Directmedia = generated.DirectMedia;
    return permissions;
}

// The common end of add and edit: the PBX's view again, then the in-memory one.
void resyncAfterGeneration(const RunProgress& progress) {
    progress.step("Reading the extensions back from the PBX");
    amiGetConfigJson(amiSession());
    if (auto reloaded = reloadTandrel(); !reloaded) logLine("reloadTandrel: " + reloaded.error().message);
}

// The password an edit without a new one keeps: the PBX's (its authentication section
// for the number, as last read), else the one this server stored when it made the
// extension; nothing when neither is known.
std::optional<std::string> currentSecret(const std::string& number) {
    if (auto pbx = findExtensionAuth(number); pbx && !pbx->empty()) return pbx;
    if (auto stored = dbFindExtensionAdmin(number); stored && *stored && !(*stored)->Secret.empty())
        return (*stored)->Secret;
    return std::nullopt;
}

// The extension's picture as /static/ serves it (with its time, so a new one shows at
// once), or nothing. It is named exten-<number> with the suffix it was uploaded with.
std::string pictureAddress(const std::string& number) {
    if (!validExtensionNumber(number)) return {};
    for (const char* suffix : {".png", ".jpg", ".jpeg", ".PNG", ".JPG", ".JPEG", ""}) {
        const std::string name = "static/images/exten-" + number + suffix;
        std::error_code ec;
        auto when = std::filesystem::last_write_time(name, ec);
        if (ec || !std::filesystem::is_regular_file(name, ec)) continue;
        return "/" + name + "?v=" + std::to_string(when.time_since_epoch().count());
    }
    return {};
}

void answerGenerationFailure(HttpResponse& response, const RunProgress& progress, const std::string& error) {
    std::string text = "generation/import failed: " + error;
    progress.finish(true, text);
    httpError(response, text, 500);
}

}  // namespace

void extensionsPageHandler(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    auto list = dbListExtensionsAdmin();
    if (!list) return httpError(response, list.error().message, 500);
    OrderedJson records = OrderedJson::array();
    for (const Extension& e : *list) records.push_back(extensionRecord(e));
    renderPage(request, response, "extensions", templateData(records), loaderWording);
}

void addExtensionPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    if (request.method != "POST") {
        renderPage(request, response, "addextension", kainjow::mustache::data{}, loaderWording);
        return;
    }
    Clock::time_point deadline = requestDeadline();

    std::string startText = trimmedFormValue(request, "extstart");
    if (startText.empty()) return httpError(response, "Starting extension number is required", 400);
    auto start = parseDecimal(startText);
    if (!start || *start <= 0) return httpError(response, "Invalid starting extension number", 400);
    std::string endText = trimmedFormValue(request, "extend");
    auto end = endText.empty() ? start : parseDecimal(endText);
    if (!end || *end < *start) return httpError(response, "Invalid ending extension number", 400);
    if (*end - *start >= addexts::maxExtensionsPerRun)
        return httpError(response,
                         "Invalid ending extension number: at most " + std::to_string(addexts::maxExtensionsPerRun) +
                             " extensions at a time",
                         400);

    std::string email = trimmedFormValue(request, "email"), secret = trimmedFormValue(request, "secret"),
                displayname = trimmedFormValue(request, "displayname");
    if (auto problem = formValueProblem(displayname, secret, email, std::to_string(*end)))
        return httpError(response, *problem, 400);
    std::string webrtc = toYesNo(request.formValue("webrtc"), "no");
    std::string directMedia = toYesNo(request.formValue("direct_media"), "yes");
    Extension permissions = permissionsFromForm(request, "yes");

    RunProgress progress(request, "Creating extensions " + std::to_string(*start) +
                                      (*end == *start ? "" : "–" + std::to_string(*end)) + "…");
    std::unique_lock lock(generatorRuns, std::defer_lock);
    if (!lock.try_lock_until(deadline))
        return answerGenerationFailure(response, progress, "another extension run did not finish in time");

    addexts::OptionsRange options{.Start = *start, .End = *end, .NamePattern = displayname, .EmailPattern = email,
                                  .Secret = secret, .DirectMedia = directMedia};
    auto generated = addexts::GenerateRange(RunContext{.deadline = deadline},
                                            withFixedSettings(std::move(options), webrtc, progress));
    if (!generated) return answerGenerationFailure(response, progress, generated.error().message);

    progress.step("Storing " + std::to_string(generated->size()) + " extensions");
    for (const addexts::GeneratedExt& g : *generated) {
        Extension row = generatedRow(g, permissions);
        DbContext db{deadline};
        auto stored = dbUpsertExtensionAdmin(db, row);
        if (stored) stored = dbSetExtensionEmail(db, row.Number, row.Email);
        if (!stored) logLine("upsert failed for extension " + g.Extension + ": " + stored.error().message);
    }
    resyncAfterGeneration(progress);
    progress.finish(false, {});
    setFlash(response, *end == *start ? "Extension " + std::to_string(*start) + " was added."
                                      : "Extensions " + std::to_string(*start) + "–" + std::to_string(*end) +
                                            " were added.");
    httpRedirect(response, routepath::extensions);
}

void editExtensionPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    std::string number = request.query.get("number");
    if (number.empty()) return httpError(response, "21379: Missing extension number", 400);

    if (request.method != "POST") {
        // Showing the form changes nothing: a number without a row is shown with the
        // number alone, and saving the form creates its row.
        auto found = dbFindExtensionAdmin(number);
        if (!found) return httpError(response, "21661: DB error: " + found.error().message, 500);
        Extension shown;
        shown.Number = number;
        OrderedJson record = extensionRecord(*found ? **found : shown);
        record["Picture"] = pictureAddress(number);
        renderPage(request, response, "editextension", templateData(record), loaderWording);
        return;
    }

    // The number reaches the PBX's tools: only what an extension number can be.
    if (!validExtensionNumber(number)) return httpError(response, "Invalid extension number", 400);
    Clock::time_point deadline = requestDeadline();
    std::string displayname = trimmedFormValue(request, "displayname"), email = trimmedFormValue(request, "email"),
                secret = trimmedFormValue(request, "secret");
    // An empty box keeps the password; only the form's own switch asks for a new random
    // one (the generator makes one for an empty secret).
    if (secret.empty() && toYesNo(request.formValue("new_secret"), "no") != "yes") {
        auto kept = currentSecret(number);
        if (!kept)
            return httpError(response,
                             "The SIP password of extension " + number +
                                 " is not known: type a new one or choose to make a new random one",
                             400);
        secret = std::move(*kept);
    }
    if (auto problem = formValueProblem(displayname, secret, email, number)) return httpError(response, *problem, 400);
    std::string webrtc = toYesNo(request.formValue("webrtc"), "no");
    std::string directMedia = toYesNo(request.formValue("direct_media"), "no");
    Extension row = permissionsFromForm(request, "no");

    RunProgress progress(request, "Saving extension " + number + "…");
    std::unique_lock lock(generatorRuns, std::defer_lock);
    if (!lock.try_lock_until(deadline))
        return answerGenerationFailure(response, progress, "another extension run did not finish in time");

    addexts::Options options{.Extension = number, .NamePattern = displayname, .EmailPattern = email,
                             .Secret = secret, .DirectMedia = directMedia};
    auto generated =
        addexts::Generate(RunContext{.deadline = deadline}, withFixedSettings(std::move(options), webrtc, progress));
    if (!generated) return answerGenerationFailure(response, progress, generated.error().message);

    row = generatedRow(*generated, row);
    if (auto inserted = dbInsertExtensionNumber(row.Number); !inserted)
        logLine("insert failed for extension " + row.Number + ": " + inserted.error().message);
    if (auto updated = dbUpdateExtensionAdmin(DbContext{deadline}, row); !updated)
        logLine("update failed for extension " + row.Number + ": " + updated.error().message);
    resyncAfterGeneration(progress);
    progress.finish(false, {});
    setFlash(response, "Extension " + number + " was saved.");
    httpRedirect(response, routepath::extensions);
}

void registerExtensionPages() {
    registerRoute(routepath::extensions, extensionsPageHandler);
    registerRoute(routepath::addExtension, addExtensionPage);
    registerRoute(routepath::editExtension, editExtensionPage);
    registerRoute(routepath::deleteExtension, deleteExtensionPage);
    registerRoute(routepath::extensionProgress, extensionProgressPage);
}
