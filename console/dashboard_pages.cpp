/*
 * Collects version, build and usage figures into ordered JSON records and answers with them. The
 * two page handlers wrap their record with templateData and pass it to renderPage, while statusAPI
 * samples process, network and disk and writes its JSON itself. registerDashboardPages ties the
 * paths to these handlers and to the summary handler, which is defined in its own source file.
 */
#include "console/dashboard_pages.h"

#include "console/dashboard_summary.h"
#include "console/page_common.h"
#include "console/session.h"
#include "console/system_usage.h"
#include "console/templates.h"
#include "core/json.h"
#include "core/log.h"
#include "net/route_paths.h"
#include "net/routes.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

namespace {

constexpr std::string_view defaultDocsUrl = "https://docs.tandrel.invalid/";

// Clang defines __GNUC__ as well, so it has to be tested first, or a Clang build would report
// itself as g++.
std::string runtimeVersion() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "g++ " __VERSION__;
#else
    return "C++ " + std::to_string(__cplusplus);
#endif
}

// Names the target the binary was compiled for, not what it finds at run time; the system part is
// fixed.
std::string osArch() {
#if defined(__x86_64__)
    return "linux/amd64";
#elif defined(__aarch64__)
    return "linux/arm64";
#elif defined(__i386__)
    return "linux/386";
#else
    return "linux/unknown";
#endif
}

// A 32-bit figure written with the digits a float needs (12.3, not 12.300000190734863).
double shortestFloat(float value) {
    // Writes the shortest text that reads back as the same float and parses it as a double: 12.3f
    // gives "12.3", then the double 12.3. If formatting fails, the plainly widened value is
    // returned.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    double widened = value;
    if (ec == std::errc()) std::from_chars(text, end, widened);
    return widened;
}

}  // namespace

std::string docsUrl() {
    // A variable that is set but empty counts as unset.
    const char* value = std::getenv("TANDREL_DOCS_URL");
    return value && *value ? std::string(value) : std::string(defaultDocsUrl);
}

void dashboardPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    OrderedJson record = {{"Version", std::string(Version)}, {"HideMenu", false}};
    renderPage(request, response, "dashboard", templateData(record));
}

void aboutPage(const HttpRequest& request, HttpResponse& response) {
    OrderedJson record = {{"AppName", "Tandrel"},
                          {"Version", std::string(Version)},
                          {"RuntimeVersion", runtimeVersion()},
                          {"OSArch", osArch()},
                          {"DocsURL", docsUrl()}};
    renderPage(request, response, "about", templateData(record));
}

void statusAPI(const HttpRequest& request, HttpResponse& response) {
    const ProcessUsage process = sharedTandrelUsage();
    const NetworkRates network = getNetworkUsage();
    const DiskUsage disk = getDiskUsage();
    OrderedJson reply = {{"cpu", process.cpuPercent},
                         {"mem", shortestFloat(process.memMB)},
                         {"net_in", network.inKBs},
                         {"net_out", network.outKBs},
                         {"disk_used", disk.usedGB},
                         {"disk_total", disk.totalGB},
                         {"disk_usage", disk.usagePercent},
                         {"time", static_cast<std::int64_t>(std::time(nullptr))}};
    // An error does not replace the reply: the figures still go out, with the reason beside them.
    if (!process.error.empty()) reply["error"] = process.error;
    httpJson(response, encodeJsonLine(reply));
}

void registerDashboardPages() {
    registerRoute(routepath::root, dashboardPage);
    registerRoute(routepath::about, aboutPage);
    registerRoute(routepath::dashboardStatus, statusAPI);
    registerRoute(routepath::dashboardSummary, dashboardSummaryPage);
}
