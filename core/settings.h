// Settings that config.json has no key for, read once from the environment.
#pragma once

#include "core/error.h"

#include <string>
#include <vector>

struct Settings {
    std::string home = "/etc/tandrel";           // TANDREL_HOME
    int httpsPort = 8180;                        // TANDREL_HTTPS_PORT
    std::string dbHost = "127.0.0.1";            // TANDREL_DB_HOST
    int dbPort = 3306;                           // TANDREL_DB_PORT
    std::string dbUser = "root";                 // TANDREL_DB_USER
    std::string dbPassword;                      // TANDREL_DB_PASSWORD
    std::string dbName = "tandreldb";            // TANDREL_DB_NAME
    int dbConnectTimeoutS = 10;                  // TANDREL_DB_CONNECT_TIMEOUT_S
    int dbIoTimeoutS = 30;                       // TANDREL_DB_IO_TIMEOUT_S
    int dbMaxConnections = 32;                   // TANDREL_DB_MAX_CONNECTIONS
    int dbPoolWaitS = 10;                        // TANDREL_DB_POOL_WAIT_S
    std::string cdrDb = "asteriskcdrdb";         // TANDREL_CDR_DB
    int cdrIndexMaxRows = 3000000;               // TANDREL_CDR_INDEX_MAX_ROWS (0: no copy)
    int cdrLookbackMinutes = 240;                // TANDREL_CDR_LOOKBACK_MINUTES
    // The app's home page when config.json has no "aia_url".
    std::string aiaDefaultUrl = "https://assistant.tandrel.invalid/";  // TANDREL_AIA_DEFAULT_URL
    std::string amiAddr = "127.0.0.1:5038";      // TANDREL_AMI_ADDR
    int amiTimeoutMs = 10000;                    // TANDREL_AMI_TIMEOUT_MS
    int parkTimeoutMs = 120000;                  // TANDREL_PARK_TIMEOUT_MS
    std::string cloudUrl = "https://cloud.tandrel.invalid";  // TANDREL_CLOUD_URL
    std::string checkinHost = "checkin.tandrel.invalid";     // TANDREL_CHECKIN_HOST
    std::string ipLookupUrl = "http://ip-api.com/json/";     // TANDREL_IPLOOKUP_URL
    std::string caFile;                          // TANDREL_CA_FILE
    std::vector<std::string> trustedProxies = {"127.0.0.1", "::1"};  // TANDREL_TRUSTED_PROXIES
    int workers = 64;                            // TANDREL_WORKERS
    // The client API's own pool and what one client address may have in it (see core/workers.h).
    int apiWorkers = 16;                         // TANDREL_API_WORKERS
    int apiRequestsPerAddress = 64;              // TANDREL_API_REQUESTS_PER_ADDRESS
    // Limits of the HTTPS listener (see net/server.h for why each default is what it is).
    int httpHandshakeTimeoutMs = 10000;          // TANDREL_HTTP_HANDSHAKE_TIMEOUT_MS
    int httpHeaderTimeoutMs = 30000;             // TANDREL_HTTP_HEADER_TIMEOUT_MS
    int httpBodyTimeoutMs = 60000;               // TANDREL_HTTP_BODY_TIMEOUT_MS
    int httpHandlerTimeoutMs = 120000;           // TANDREL_HTTP_HANDLER_TIMEOUT_MS
    int httpWriteTimeoutMs = 60000;              // TANDREL_HTTP_WRITE_TIMEOUT_MS
    int maxConnections = 20000;                  // TANDREL_MAX_CONNECTIONS
    bool maxConnectionsGiven = false;            // set in the environment rather than the default
    int maxConnectionsPerAddress = 12000;        // TANDREL_MAX_CONNECTIONS_PER_ADDRESS
    int maxHttpConnectionsPerAddress = 1000;     // TANDREL_MAX_HTTP_CONNECTIONS_PER_ADDRESS
    int wsPingIntervalMs = 30000;                // TANDREL_WS_PING_INTERVAL_MS (0: no pings)
    int wsPongTimeoutMs = 30000;                 // TANDREL_WS_PONG_TIMEOUT_MS

    std::string configPath() const { return home + "/config.json"; }
    // The three cloud endpoints below the base address.
    std::string apiTandrelUrl() const { return cloudUrl + "/api/tandrel"; }
    std::string apiPbxUrl() const { return cloudUrl + "/api/pbx"; }
    std::string apiAccountUrl() const { return cloudUrl + "/api/account"; }
};

// A whole number from the environment variable `name`: `fallback` when it is unset or
// empty, an error naming the range when it is not a number from `min` to `max`.
Result<int> envNumber(const char* name, int fallback, int min, int max);

// Reads the environment; an unusable value (a port that is not a number, a database
// name that is not an identifier) is an error.
Result<Settings> loadSettingsFromEnvironment();

// The settings in force; set once at start-up before any task runs.
const Settings& settings();
void setSettings(Settings value);
