/*
 * Builds a Settings value from environment variables, starting from the defaults in the struct and
 * overwriting fields one after another. Loading stops at the first number out of range or database
 * name that is not an identifier, and returns that error instead of a partly filled Settings.
 * Loading alone changes nothing for the rest of the program: the result takes effect when it is
 * handed to setSettings, and settings() reads it from then on.
 */
#include "core/settings.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <tuple>

namespace {
Settings current;

// A variable set to an empty string counts as set here and replaces the fallback, whereas
// envNumber treats an empty one as absent.
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : fallback;
}

bool isIdentifier(const std::string& text) {
    if (text.empty()) return false;
    // The characters are taken as unsigned char because std::isalnum is undefined for negative
    // values, which a plain char can hold for bytes from 0x80 up.
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '_')) return false;
    return true;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // The last item has no comma after it. Treating the end of the text as one sets start to
        // size + 1 below, which ends the loop.
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty()) items.push_back(item);
        start = comma + 1;
    }
    return items;
}
}  // namespace

Result<int> envNumber(const char* name, int fallback, int min, int max) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    std::string_view text(value);
    int number = 0;
    // from_chars accepts neither a leading blank nor a plus sign, and reports overflow through ec.
    // The test on end refuses trailing text: for "8180x" it has read 8180 but stopped at the x, so
    // the value is an error.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size() || number < min || number > max)
        return fail(std::string(name) + " must be a number from " + std::to_string(min) + " to " +
                    std::to_string(max));
    return number;
}

Result<Settings> loadSettingsFromEnvironment() {
    Settings s;
    s.home = envOr("TANDREL_HOME", s.home);
    // Port 0 passes the check; the listener's real port then has to be asked from
    // httpsListeningPort().
    auto port = envNumber("TANDREL_HTTPS_PORT", s.httpsPort, 0, 65535);
    if (!port) return std::unexpected(port.error());
    s.httpsPort = *port;
    s.dbHost = envOr("TANDREL_DB_HOST", s.dbHost);
    auto dbPort = envNumber("TANDREL_DB_PORT", s.dbPort, 0, 65535);
    if (!dbPort) return std::unexpected(dbPort.error());
    s.dbPort = *dbPort;
    s.dbUser = envOr("TANDREL_DB_USER", s.dbUser);
    s.dbPassword = envOr("TANDREL_DB_PASSWORD", s.dbPassword);
    s.dbName = envOr("TANDREL_DB_NAME", s.dbName);
    if (!isIdentifier(s.dbName)) return fail("TANDREL_DB_NAME must hold only letters, digits and underscores");
    // Each tuple points at a field of s, so the field's default serves as the fallback and the
    // result is written back to the same place. The shared minimum of 1 means that 0 is refused
    // for all four.
    for (auto [name, field, max] : {std::tuple{"TANDREL_DB_CONNECT_TIMEOUT_S", &s.dbConnectTimeoutS, 3600},
                                     std::tuple{"TANDREL_DB_IO_TIMEOUT_S", &s.dbIoTimeoutS, 86400},
                                     std::tuple{"TANDREL_DB_MAX_CONNECTIONS", &s.dbMaxConnections, 10000},
                                     std::tuple{"TANDREL_DB_POOL_WAIT_S", &s.dbPoolWaitS, 3600}}) {
        auto value = envNumber(name, *field, 1, max);
        if (!value) return std::unexpected(value.error());
        *field = *value;
    }
    s.cdrDb = envOr("TANDREL_CDR_DB", s.cdrDb);
    if (!isIdentifier(s.cdrDb)) return fail("TANDREL_CDR_DB must hold only letters, digits and underscores");
    s.aiaDefaultUrl = envOr("TANDREL_AIA_DEFAULT_URL", s.aiaDefaultUrl);
    s.amiAddr = envOr("TANDREL_AMI_ADDR", s.amiAddr);
    auto amiTimeout = envNumber("TANDREL_AMI_TIMEOUT_MS", s.amiTimeoutMs, 1, 3600000);
    if (!amiTimeout) return std::unexpected(amiTimeout.error());
    s.amiTimeoutMs = *amiTimeout;
    auto parkTimeout = envNumber("TANDREL_PARK_TIMEOUT_MS", s.parkTimeoutMs, 1000, 86400000);
    if (!parkTimeout) return std::unexpected(parkTimeout.error());
    s.parkTimeoutMs = *parkTimeout;
    // Trailing slashes are removed because the endpoint methods of Settings append paths that
    // begin with one; a base ending in "/" would otherwise give "//api/pbx".
    s.cloudUrl = envOr("TANDREL_CLOUD_URL", s.cloudUrl);
    while (!s.cloudUrl.empty() && s.cloudUrl.back() == '/') s.cloudUrl.pop_back();
    s.checkinHost = envOr("TANDREL_CHECKIN_HOST", s.checkinHost);
    s.ipLookupUrl = envOr("TANDREL_IPLOOKUP_URL", s.ipLookupUrl);
    s.caFile = envOr("TANDREL_CA_FILE", s.caFile);
    // A list from the environment replaces the default loopback addresses instead of adding to
    // them, so they must be repeated to be kept. A variable that is set but empty leaves the list
    // empty.
    if (const char* proxies = std::getenv("TANDREL_TRUSTED_PROXIES")) s.trustedProxies = splitList(proxies);
    auto workers = envNumber("TANDREL_WORKERS", s.workers, 1, 4096);
    if (!workers) return std::unexpected(workers.error());
    s.workers = *workers;
    auto apiWorkers = envNumber("TANDREL_API_WORKERS", s.apiWorkers, 1, 4096);
    if (!apiWorkers) return std::unexpected(apiWorkers.error());
    s.apiWorkers = *apiWorkers;
    auto apiPerAddress = envNumber("TANDREL_API_REQUESTS_PER_ADDRESS", s.apiRequestsPerAddress, 1, 1000000);
    if (!apiPerAddress) return std::unexpected(apiPerAddress.error());
    s.apiRequestsPerAddress = *apiPerAddress;
    // Time limits up to a day; connection caps from one to a million.
    struct Limit {
        const char* name;
        // A pointer to member picks the field without naming an object; s.*member in the loop
        // below first supplies the default and then receives the parsed value.
        int Settings::*member;
        int min;
        int max;
    };
    // The minimum is 0 only in the two rows where 0 switches something off, the ping interval and
    // the row limit of the call record index. The lookback ends at 10080 minutes, which is seven
    // days.
    for (const Limit& limit : {Limit{"TANDREL_HTTP_HANDSHAKE_TIMEOUT_MS", &Settings::httpHandshakeTimeoutMs, 1, 86400000},
                               Limit{"TANDREL_HTTP_HEADER_TIMEOUT_MS", &Settings::httpHeaderTimeoutMs, 1, 86400000},
                               Limit{"TANDREL_HTTP_BODY_TIMEOUT_MS", &Settings::httpBodyTimeoutMs, 1, 86400000},
                               Limit{"TANDREL_HTTP_HANDLER_TIMEOUT_MS", &Settings::httpHandlerTimeoutMs, 1, 86400000},
                               Limit{"TANDREL_HTTP_WRITE_TIMEOUT_MS", &Settings::httpWriteTimeoutMs, 1, 86400000},
                               Limit{"TANDREL_MAX_CONNECTIONS", &Settings::maxConnections, 1, 1000000},
                               Limit{"TANDREL_MAX_CONNECTIONS_PER_ADDRESS", &Settings::maxConnectionsPerAddress, 1, 1000000},
                               Limit{"TANDREL_MAX_HTTP_CONNECTIONS_PER_ADDRESS", &Settings::maxHttpConnectionsPerAddress, 1,
                                     1000000},
                               Limit{"TANDREL_WS_PING_INTERVAL_MS", &Settings::wsPingIntervalMs, 0, 86400000},
                               Limit{"TANDREL_CDR_INDEX_MAX_ROWS", &Settings::cdrIndexMaxRows, 0, 100000000},
                               Limit{"TANDREL_CDR_LOOKBACK_MINUTES", &Settings::cdrLookbackMinutes, 1, 10080},
                               Limit{"TANDREL_WS_PONG_TIMEOUT_MS", &Settings::wsPongTimeoutMs, 1, 86400000}}) {
        auto value = envNumber(limit.name, s.*limit.member, limit.min, limit.max);
        if (!value) return std::unexpected(value.error());
        s.*limit.member = *value;
    }
    // A cap the operator chose is kept or start-up fails; the default one may shrink to
    // what the descriptor limit allows (net/descriptor_limit.h).
    if (const char* given = std::getenv("TANDREL_MAX_CONNECTIONS"); given && *given) s.maxConnectionsGiven = true;
    return s;
}

const Settings& settings() { return current; }
// Assigns into the one shared object without a lock. References already obtained from settings()
// stay valid and show the new values, but a thread reading during the assignment would race with
// it.
void setSettings(Settings value) { current = std::move(value); }
