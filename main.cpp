// Entry point: brings the service up in its fixed order, then serves until SIGTERM or
// SIGINT starts the clean stop (startup/clean_stop.h).
#include "ami/call_control.h"
#include "ami/events.h"
#include "ami/provisioning.h"
#include "ami/session.h"
#include "api/api_page.h"
#include "api/directory.h"
#include "callwake/agi_listener.h"
#include "callwake/call_table.h"
#include "callwake/call_wake_counters.h"
#include "callwake/call_wake_metrics.h"
#include "cloud/registration.h"
#include "cloud/relay.h"
#include "console/dashboard_pages.h"
#include "console/dashboard_summary.h"
#include "console/error_frame.h"
#include "console/extension_pages.h"
#include "console/joinrequest_pages.h"
#include "console/reload_page.h"
#include "console/session.h"
#include "console/settings_page.h"
#include "console/templates.h"
#include "console/uploads.h"
#include "console/userextension_pages.h"
#include "console/users_pages.h"
#include "core/config_files.h"
#include "core/config_keys.h"
#include "core/heap_thresholds.h"
#include "core/log.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "core/workers.h"
#include "hub/call_control_ops.h"
#include "hub/call_screen.h"
#include "hub/ws_hub.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "net/server.h"
#include "onboarding/joinrequest_peers.h"
#include "onboarding/joinrequests.h"
#include "onboarding/onboarding_routes.h"
#include "pbxconf/discovery.h"
#include "pbxconf/pjsip.h"
#include "pbxconf/reload.h"
#include "startup/check_config.h"
#include "startup/clean_stop.h"
#include "startup/health.h"
#include "store/cdr_index.h"
#include "store/migrations.h"
#include "store/schema.h"
#include "store/user_hooks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usageText =
    "Usage of tandrel:\n  -log string\n    \tlog level: debug, info, warn, error\n"
    "  -version\n    \tprint the version and exit\n"
    "  -check-config\n    \tcheck the settings and files as start-up would, change nothing, exit 0 or 1\n";

bool checkConfigAsked = false;

// The option -log, written -log=VALUE, -log VALUE, --log=VALUE or --log VALUE; -version
// and -check-config.
std::optional<std::string> parseCommandLine(int argc, char** argv) {
    // Stays empty without -log, and the last -log wins. An empty optional means a usage error,
    // already printed, which main turns into exit status 2.
    std::string level;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "-help" || arg == "--help" || arg == "--h") {
            std::cerr << usageText;
            std::exit(0);
        }
        // One or two dashes come off, so --log=debug becomes log=debug and substr(4) leaves debug.
        // A lone dash becomes an empty name and ends as an undefined flag.
        if (arg.starts_with("--")) arg.remove_prefix(2);
        else if (arg.starts_with("-")) arg.remove_prefix(1);
        else {
            std::cerr << "unexpected argument: " << arg << "\n" << usageText;
            return std::nullopt;
        }
        if (arg == "version") {
            std::cout << "tandrel " << Version << "\n";
            std::exit(0);
        }
        if (arg == "check-config") {
            // Parsing goes on, so a -log written after -check-config still counts and a later bad
            // argument still ends with status 2.
            checkConfigAsked = true;
            continue;
        }
        if (arg == "log") {
            if (i + 1 >= argc) {
                std::cerr << "flag needs an argument: -log\n" << usageText;
                return std::nullopt;
            }
            level = argv[++i];
        } else if (arg.starts_with("log=")) {
            level = std::string(arg.substr(4));
        } else {
            std::cerr << "flag provided but not defined: -" << arg << "\n" << usageText;
            return std::nullopt;
        }
    }
    return level;
}

// The one place where subsystems are plugged into the ones below them that call them:
// the store's hooks, the hub's call-control port, and the call-wake service's ears on
// the call screens and the PBX's contact events.
void wireSubsystems() {
    setUserStoreHooks(UserStoreHooks{
        .findRegistrationsByExten =
            [](const std::string& exten) {
                // Rows are cut down to the user name and device token; several registrations with
                // the same extension give several refs, in table order.
                std::vector<DeviceRegistrationRef> refs;
                for (const WSRegister& r : findClientsByExten(exten)) refs.push_back({r.Username, r.Device_Token});
                return refs;
            },
        .sendTextToDeviceToken = sendTextToDeviceToken,
        .pushNotifyData = httpPushNotifyData,
        .unregisterExtension = unregisterPJSIPExtensionn,
        .extensionPassword = findExtensionAuth,
        .endpointCallerId = [](const std::string& exten) { return findEndpointOption(exten, "callerid"); },
    });
    // amiSession() is asked for inside the lambdas, at the time of the operation, since this
    // wiring runs before startAMI().
    setCallControlOps(CallControlOps{
        .park = [](const std::string& channel,
                   const std::string& timeoutChannel) { return amiPark(amiSession(), channel, timeoutChannel); },
        .attendedTransfer = [](const std::string& channel, const std::string& exten,
                               const std::string& context) { return amiAtxFer(amiSession(), channel, exten, context); },
        .muteAudio = [](const std::string& channel, const std::string& direction,
                        const std::string& state) { return amiMuteAudio(amiSession(), channel, direction, state); },
        .redirect =
            [](const std::string& channel, const std::string& exten, const std::string& context,
               const std::string& extraChannel, const std::string& extraExten, const std::string& extraContext) {
                return amiRedirect(amiSession(), channel, exten, context, extraChannel, extraExten, extraContext);
            },
        .coreShowChannels = [] { return amiCoreShowChannels(amiSession()); },
    });
    setCallScreenHooks(CallScreenHooks{
        .answered = onCallScreenAnswered,
        .hungUp = onCallScreenHungUp,
        .registered = onCallScreenRegistered,
    });
    setContactStatusObserver([](const AmiEventHeaders& headers) {
        auto aor = headers.find("Aor");
        auto status = headers.find("Contactstatus");
        // An event without an Aor is dropped; one without a Contactstatus is passed on with an
        // empty status.
        if (aor != headers.end()) onCalleeContactStatus(aor->second, status == headers.end() ? "" : status->second);
    });
}

// Ends start-up with the status the error carries: 1 with the date and time in
// front, 2 with the message as it stands.
[[noreturn]] void endStartup(const Error& error) {
    if (error.exitStatus == 2) exitWithMessage(error.message, 2);
    fatal(error.message);
}

}  // namespace

// The steps build on one another: settings first, then the working directory, the database, the
// configuration and the registration, then the pools, routes and hooks, and after them the
// listeners. A failed result that is tested here ends the process, so later steps can count on it.
int main(int argc, char** argv) {
    fixHeapThresholds();
    installStopSignals();
    auto level = parseCommandLine(argc, argv);
    if (!level) return 2;
    setLogLevel(*level);
    // Returns before main loads the settings or opens the database; the log level set above
    // already applies to the check.
    if (checkConfigAsked) return checkConfig();
    if (auto style = logStyleFromEnvironment(); !style) fatal(style.error().message);
    else setLogStyle(*style);

    auto loaded = loadSettingsFromEnvironment();
    if (!loaded) fatal(loaded.error().message);
    setSettings(*loaded);
    if (auto peers = loadJoinRequestPeers(); !peers) fatal(peers.error().message);
    if (auto peers = loadMetricsPeers(); !peers) fatal(peers.error().message);
    // Taken after setSettings(), so that home and the worker counts below come from what was just
    // loaded.
    const Settings& config = settings();

    // Has to come before the relative paths below: public, static and temp-images are created
    // under this directory.
    if (::chdir(config.home.c_str()) != 0) {
        std::string reason = "chdir " + config.home + ": " + lowerFirst(std::strerror(errno));
        writeStdoutLine("Failed to change working directory to " + config.home + ": " + reason);
        return 1;
    }
    Log(DEBUG, "Working directory:", config.home);

    if (auto opened = initDB(); !opened) fatal("❌ Database error: " + opened.error().message);
    if (auto created = initSchema(); !created) exitWithMessage(created.error().message, 2);
    if (auto parsed = loadTemplates(); !parsed) exitWithMessage(parsed.error().message, 2);

    setAIPServerIPv4();

    for (const char* dir : {"public", "static", "temp-images"}) {
        std::error_code ignored;  // mode 0777 before the umask; failures only matter later
        // The error_code overload reports file system failures instead of throwing, so start-up
        // goes on; a directory that is already there is no error.
        std::filesystem::create_directories(dir, ignored);
    }

    if (auto read = readFileConfig({.publicAddress = get_public_ip_hostname, .amiLogin = get_admin_pass_manager_conf});
        !read)
        endStartup(read.error());
    traceConfig();

    registerTdServer();
    {
        // registerTdServer() is judged by what it leaves in the shared state: if one of the three
        // values is empty, start-up ends with status 2. The braces keep the lock to this check.
        auto lock = lockStateShared();
        const CoreState& state = coreState();
        if (state.apikey.empty() || state.kiv_key.empty() || state.kiv_iv.empty())
            exitWithMessage("Failed to register server", 2);
    }

    readFileRoles();
    readFileExtensionRange();
    dbLoadJoinRequests();

    {
        // Exclusive, because the host name is written; without a publicHostname entry it becomes
        // the empty string.
        auto lock = lockStateExclusive();
        CoreState& state = coreState();
        auto it = state.config.find(configkey::publicHostname);
        state.hostname = it == state.config.end() ? std::string() : it->second;
        Log(DEBUG, "hostname:", state.hostname);
    }

    // Runs before the pools and the listener, so a failed reload ends start-up before a client
    // could connect. endStartup() picks the exit status from the error.
    if (auto reloaded = reloadTandrel(); !reloaded) endStartup(reloaded.error());

    // The workers must be up before the hub's connections: handleReadMessage() posts what an app
    // sends to them.
    startWorkers(config.workers);
    startApiWorkers(config.apiWorkers, config.apiRequestsPerAddress);
    startDirectorySnapshots();
    startCdrIndex();
    // Routes go in ahead of startWSServerTLS(), so the first request already finds its page and
    // its body limit.
    registerSessionRoutes();
    registerSettingsRoutes();
    registerUploadRoutes();
    registerRoute(routepath::reload, reloadHandler);
    registerDashboardPages();
    registerUsersPages();
    // The user forms carry a photo, which may be as large as an upload.
    setRouteBodyLimit(routepath::addUser, uploadBodyLimit);
    setRouteBodyLimit(routepath::editUser, uploadBodyLimit);
    registerUserExtensionPages();
    registerExtensionPages();
    registerRoute(routepath::api, apiPage);
    registerFirstStage(routepath::api, apiFirstStage);
    setRouteBodyLimit(routepath::api, apiBodyLimit);
    registerOnboardingRoutes();
    registerJoinRequestPages();
    registerHealthRoutes();
    registerCallWakeMetrics();
    // A function rather than a number, so the count is read when it is asked for and not fixed at
    // start-up.
    setCallsInProgressSource([] { return static_cast<int>(callWakeCounters().callsActive); });
    // Replaces a registered page by the same page wrapped in withFramedErrors(). It must follow
    // the registrations above: a path without a handler yet is skipped and would stay unwrapped if
    // registered later.
    for (std::string_view path : framedConsolePaths)
        if (HttpHandler page = registeredHandler(std::string(path))) registerRoute(std::string(path), withFramedErrors(page));
    // The hooks are in place before the listener opens, so no request or app message can arrive
    // while they are still unset.
    wireSubsystems();
    startHub();
    if (auto serving = startWSServerTLS(); !serving) exitWithMessage(serving.error().message, 2);
    if (auto waking = startCallWake(); !waking) exitWithMessage(waking.error().message, 2);
    // Apps may connect and register from here on, so a stop from now on is a clean one
    // (it must save their registrations), even while the PBX link is still coming up.
    markServing();
    // Comes after wireSubsystems(), so the contact observer is already set when the PBX link comes
    // up.
    startAMI();
    // Ready means the listener, the AGI service and the PBX link are all up.
    notifyServiceReady();

    // pause() returns after a handled signal, so the loop puts main back to sleep. Returning from
    // main would end the process and its threads, and with them the service.
    for (;;) ::pause();
}
