// Starts the real tandrel binary against a TestHome, the test database and (when
// given) a cloud stand-in.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/pbxsim.h"
#include "tests/support/test_home.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TandrelOptions {
    std::string cloudUrl;     // empty: an address where nothing listens
    std::string ipLookupUrl;  // empty: an address where nothing listens
    std::string checkinHost = "localhost";
    std::vector<std::string> args = {"-log", "debug"};
    std::map<std::string, std::string> env;  // overrides of the environment built here
    // A PBX stand-in over the home's Asterisk directory for the AMI session, unless
    // env names TANDREL_AMI_ADDR itself.
    bool withPbx = true;
    // Runs the server under prlimit with this soft and hard open-file limit.
    std::optional<int> openFileLimit;
};

class TandrelServer {
public:
    TandrelServer(const TestHome& home, TandrelOptions options = {});

    ChildProcess& process() { return *process_; }
    // The PBX stand-in (null when the test brought its own address or none).
    PbxSim* pbx() { return pbx_.get(); }
    int port() const { return port_; }
    // The call-wake service's FastAGI address (TANDREL_AGI_ADDR), a free port of its own.
    const std::string& agiAddress() const { return agiAddress_; }
    // Waits until the HTTPS port accepts connections; false when the process ended first
    // or the time ran out.
    bool waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return process_->waitForExit(timeout);
    }

private:
    int port_;
    std::string agiAddress_;
    std::unique_ptr<PbxSim> pbx_;  // outlives nothing: the server stops first
    std::unique_ptr<ChildProcess> process_;
};

std::string tandrelBinary();
// An https:// address on 127.0.0.1 where nothing listens.
std::string unreachableUrl();

// Sanitizer reports written by a child process (empty when there are none).
std::string sanitizerReport(const std::string& stderrText);
