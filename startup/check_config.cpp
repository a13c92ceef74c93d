/*
 * Tests the settings, files and database that start-up depends on and prints a line for each
 * finding. checkConfig runs the steps in order and passes one Report through them; its problem
 * count decides the last line and the exit status. Bad settings or a working directory that cannot
 * be entered end the run at once, because the later steps build on both. Other problems are
 * counted and the run goes on, so one run can show several. The settings, the current directory
 * and the database pool are shared by the whole process, which makes this a job for a run of its
 * own.
 */
#include "startup/check_config.h"

#include "console/templates.h"
#include "core/config_files.h"
#include "core/log.h"
#include "core/settings.h"
#include "onboarding/joinrequest_peers.h"
#include "startup/health.h"
#include "store/db.h"
#include "store/migrations.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// Only problem() raises the count. A finding that start-up will settle by itself, such as a
// database not yet created, goes through ok() and leaves the exit status at 0.
struct Report {
    int problems = 0;
    void ok(const std::string& what) { writeStdoutLine("ok: " + what); }
    void problem(const std::string& what, const std::string& todo) {
        ++problems;
        writeStdoutLine("problem: " + what + " - " + todo);
    }
};

// access() tests with the real user id, so the answer holds for the user who runs the check: run
// it as the server's user. On failure errno keeps the reason, which checkFileReadable puts in its
// message.
bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

void checkFileReadable(Report& report, const std::string& path, const std::string& todo) {
    if (readable(path)) report.ok(path + " is readable");
    else report.problem(path + " cannot be read (" + std::string(std::strerror(errno)) + ")", todo);
}

// Stops at the first failure, so one TLS mistake gives one problem line; the ok line appears only
// when all the steps passed.
void checkTls(Report& report, const std::string& certDir) {
    const std::string cert = certDir + "/certificate.pem", key = certDir + "/webserver.key";
    // The smart pointer frees the context on each of the early returns below.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return report.problem("no TLS context could be made", "check the OpenSSL installation");
    // OpenSSL expects the server's own certificate first in this file, followed by the
    // intermediate ones. These calls report success as exactly 1.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
        return report.problem(cert + " is missing or not a PEM certificate",
                              "put the server's certificate chain there or set cert_dir in config.json");
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
        return report.problem(key + " is missing or not a PEM private key",
                              "put the certificate's key there, readable by the server's user");
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        return report.problem(key + " does not belong to " + cert, "install the key that matches the certificate");
    report.ok("TLS certificate and key in " + certDir);
}

// Connects twice: first without a database name, to learn whether the server answers at all, then
// with the name, to read the schema version. A database that does not exist yet can so be told
// from a server that is down.
void checkDatabase(Report& report, const Settings& s) {
    DbConnectionSettings connection{.host = s.dbHost,
                                    .port = s.dbPort,
                                    .user = s.dbUser,
                                    .password = s.dbPassword,
                                    .database = "",
                                    .connectTimeout = std::chrono::seconds(s.dbConnectTimeoutS),
                                    .ioTimeout = std::chrono::seconds(s.dbIoTimeoutS),
                                    .maxConnections = 1};
    const std::string where = s.dbUser + "@" + s.dbHost + ":" + std::to_string(s.dbPort);
    // An opened pool is not enough; the ping has to get an answer too. The pool is closed on this
    // path as well, since it may have opened before the ping failed.
    if (auto opened = dbOpenPool(connection); !opened || !dbPing()) {
        dbClosePool();
        return report.problem("the database server " + where + " does not answer",
                              "start MariaDB or set TANDREL_DB_HOST, TANDREL_DB_PORT, TANDREL_DB_USER and "
                              "TANDREL_DB_PASSWORD in /etc/default/tandrel");
    }
    report.ok("database server " + where + " answers");
    auto exists = dbDatabaseExists(s.dbName);
    if (!exists || !*exists) {
        report.ok("database " + s.dbName + " does not exist yet; the first start creates it");
    } else {
        // The pool was opened without a database name, so it is closed and opened again with the
        // name filled in.
        dbClosePool();
        connection.database = s.dbName;
        if (auto opened = dbOpenPool(connection); opened) {
            auto version = dbSchemaVersion();
            // An older schema is no problem: with version 5 stored and 7 the latest, the line is
            // an ok that announces the changes up to 7.
            if (!version) report.problem("the schema version of " + s.dbName + " cannot be read: " + version.error().message,
                                         "grant the database user access to " + s.dbName);
            else if (*version < latestSchemaVersion())
                report.ok("database " + s.dbName + " at schema version " + std::to_string(*version) +
                          "; the next start applies the changes up to " + std::to_string(latestSchemaVersion()));
            else report.ok("database " + s.dbName + " at schema version " + std::to_string(*version));
        }
    }
    dbClosePool();
}

}  // namespace

int checkConfig() {
    Report report;
    auto loaded = loadSettingsFromEnvironment();
    if (!loaded) {
        report.problem("settings: " + loaded.error().message, "mend the variable in /etc/default/tandrel");
        return 1;
    }
    // Must come before settings() is read below: the remaining checks work from the values stored
    // here.
    setSettings(*loaded);
    const Settings& s = settings();
    // The lists and the style are loaded here for their errors alone. A bad one is counted and the
    // checks go on, since nothing below depends on it.
    if (auto peers = loadJoinRequestPeers(); !peers)
        report.problem(peers.error().message, "list addresses or CIDR ranges separated by commas");
    if (auto peers = loadMetricsPeers(); !peers)
        report.problem(peers.error().message, "list addresses or CIDR ranges separated by commas");
    if (auto style = logStyleFromEnvironment(); !style)
        report.problem(style.error().message, "set auto, plain or journal");

    // Has to come before the file checks: "." and "roles.json" are relative names and would
    // otherwise be looked up in the directory the command was started from.
    if (::chdir(s.home.c_str()) != 0) {
        report.problem("working directory " + s.home + " cannot be entered (" + std::strerror(errno) + ")",
                       "create it (the package does) or set TANDREL_HOME");
        return 1;
    }
    if (::access(".", W_OK) != 0)
        report.problem(s.home + " is not writable", "give the server's user write access: it keeps its snapshot files there");
    else report.ok("working directory " + s.home);

    // Keeps its initial values when config.json is absent or cannot be loaded. The TLS and PBX
    // checks still run then, falling back to the built-in directory wherever a path is empty.
    Config config;
    if (!std::filesystem::exists(s.configPath())) {
        report.ok(s.configPath() + " does not exist yet; the first start writes it");
    } else if (auto read = loadConfig(); !read) {
        report.problem(read.error().message, "mend the JSON of config.json (its .bak may hold the last good one)");
    } else {
        config = *read;
        report.ok(s.configPath());
    }
    // The file is optional: when it is absent nothing is printed, and only one that exists but
    // cannot be read is a problem.
    if (std::filesystem::exists("roles.json") && !readable("roles.json"))
        report.problem("roles.json cannot be read", "make it readable by the server's user");

    checkTls(report, config.CertDir.empty() ? "/etc/asterisk/keys/integration" : config.CertDir);

    if (auto parsed = loadTemplates(); !parsed)
        report.problem("templates: " + parsed.error().message,
                       "restore the file from /usr/share/tandrel/templates or mend it");
    else report.ok("templates");

    const std::string asterisk = config.AsteriskConfPath.empty() ? "/etc/asterisk" : config.AsteriskConfPath;
    // A missing directory gives one problem line in place of five, one for each file below.
    if (!std::filesystem::is_directory(asterisk)) {
        report.problem(asterisk + " does not exist", "install the PBX or set asterisk_conf_path in config.json");
    } else {
        const std::string todo = "add the server's user to the PBX's group (the package does: asterisk)";
        for (const char* file : {"manager.conf", "pjsip.auth.conf", "pjsip.auth_custom.conf", "pjsip.endpoint.conf",
                                 "pjsip.endpoint_custom.conf"})
            checkFileReadable(report, asterisk + "/" + file, todo);
    }

    checkDatabase(report, s);

    // Two problems print "2 problem(s) found" and give status 1; the exit status says only whether
    // there were any, not how many.
    writeStdoutLine(report.problems == 0 ? "configuration ok"
                                         : std::to_string(report.problems) + " problem(s) found");
    return report.problems == 0 ? 0 : 1;
}
