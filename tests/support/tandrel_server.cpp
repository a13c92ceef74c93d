/*
 * Runs the tandrel binary as a child process configured through its environment, and helps a test
 * wait for it and scan its error output. The constructor fills in defaults, starts a PbxSim if
 * wanted, lays the test's overrides on top and launches the child last. It does not wait for
 * startup; waitUntilServing does that by polling the port.
 */
#include "tests/support/tandrel_server.h"
#include "tests/support/certs.h"

#include <thread>

std::string tandrelBinary() { return std::string(TANDREL_BINARY_DIR) + "/tandrel"; }

std::string unreachableUrl() { return "https://127.0.0.1:" + std::to_string(freePort()); }

TandrelServer::TandrelServer(const TestHome& home, TandrelOptions options) : port_(freePort()), agiAddress_("127.0.0.1:" + std::to_string(freePort())) {
    TestDatabaseServer db = testDatabaseServer();
    ChildOptions child;
    child.program = tandrelBinary();
    child.args = options.args;
    child.env = {
        {"TANDREL_HOME", home.home()},
        {"TANDREL_HTTPS_PORT", std::to_string(port_)},
        {"TANDREL_DB_HOST", db.host},
        {"TANDREL_DB_PORT", std::to_string(db.port)},
        {"TANDREL_DB_USER", db.user},
        {"TANDREL_DB_PASSWORD", db.password},
        {"TANDREL_DB_NAME", home.database()},
        {"TANDREL_CLOUD_URL", options.cloudUrl.empty() ? unreachableUrl() : options.cloudUrl},
        {"TANDREL_IPLOOKUP_URL", options.ipLookupUrl.empty() ? unreachableUrl() : options.ipLookupUrl},
        {"TANDREL_CHECKIN_HOST", options.checkinHost},
        {"TANDREL_CA_FILE", testCertificates().caFile},
        {"TANDREL_AMI_ADDR", "127.0.0.1:" + std::to_string(freePort())},
        {"TANDREL_AGI_ADDR", agiAddress_},
        {"TANDREL_WORKERS", "8"},
        // Sanitizer builds: a leak report at a forced exit says nothing about the server.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    // Started before the child, so its address can go into the environment.
    if (options.withPbx && !options.env.contains("TANDREL_AMI_ADDR")) {
        pbx_ = std::make_unique<PbxSim>(home.asterisk());
        child.env["TANDREL_AMI_ADDR"] = pbx_->address();
    }
    // Applied last so the test's values win; the AGI address is then read back to keep
    // agiAddress() true to what the child got.
    for (const auto& [k, v] : options.env) child.env[k] = v;
    agiAddress_ = child.env["TANDREL_AGI_ADDR"];
    if (options.openFileLimit) {
        std::string limit = std::to_string(*options.openFileLimit);
        // The command becomes "prlimit --nofile=64:64 -- tandrel -log debug" for a limit of 64.
        // The "--" keeps prlimit from taking the server's options as its own.
        child.args.insert(child.args.begin(), {"--nofile=" + limit + ":" + limit, "--", child.program});
        child.program = "/usr/bin/prlimit";
    }
    process_ = std::make_unique<ChildProcess>(child);
}

bool TandrelServer::waitUntilServing(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (portOpen(port_)) return true;
        // Gives up early when the child has died instead of using up the timeout.
        if (!process_->running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string sanitizerReport(const std::string& stderrText) {
    // The order of the markers decides, not their position in the text, and the excerpt is cut at
    // 2000 characters.
    for (const char* marker : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
        auto at = stderrText.find(marker);
        if (at != std::string::npos) return stderrText.substr(at, 2000);
    }
    return {};
}
