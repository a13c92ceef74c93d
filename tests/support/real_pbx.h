// A real Asterisk for end-to-end tests, and pjsua phones that register with it.
//
// TANDREL_TEST_ASTERISK names an unpacked installation (the folder holding sbin/,
// lib/ and bin/pjsua). Each RealPbx copies the FreePBX-style configuration
// (TANDREL_TEST_ASTERISK_CONF, default ../shared/realpbx/etc-asterisk beside the
// checkout), moves the manager port,
// the SIP port and the RTP range to free ones, starts its own Asterisk in the
// foreground, waits for "core waitfullybooted" and stops it when it goes.
//
// Tests that need one begin with REQUIRE_REAL_PBX(); without the setting they are
// skipped with the reason.
#pragma once

#include "tests/support/child_process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The installation folder, or nothing when the real-PBX tests cannot run.
std::optional<std::string> realPbxInstallation();
// Why the real-PBX tests are skipped (empty when they can run).
std::string realPbxSkipReason();

#define REQUIRE_REAL_PBX()                                                        \
    do {                                                                          \
        if (!realPbxInstallation()) GTEST_SKIP() << realPbxSkipReason();          \
    } while (0)

struct RealPbxOptions {
    // Where the PBX's configuration lives (a server under test reads it too, e.g. a
    // TestHome's asterisk()); empty: a folder of the PBX's own.
    std::string confDir;
    // Files written over the copied configuration (name, content).
    std::vector<std::pair<std::string, std::string>> files;
    // Lines appended to extensions_custom.conf, inside [from-internal-custom].
    std::string extraDialplan;
};

class RealPbx {
public:
    // Starts the PBX and waits until it is fully booted; throws std::runtime_error
    // (with the PBX's log) when it does not come up.
    explicit RealPbx(RealPbxOptions options = {});
    ~RealPbx();
    RealPbx(const RealPbx&) = delete;
    RealPbx& operator=(const RealPbx&) = delete;

    int amiPort() const { return amiPort_; }
    std::string amiAddress() const { return "127.0.0.1:" + std::to_string(amiPort_); }  // TANDREL_AMI_ADDR
    int sipPort() const { return sipPort_; }
    const std::string& confDir() const { return confDir_; }
    // "sip:<user>@127.0.0.1:<sip port>": what a phone dials.
    std::string sipUri(const std::string& user) const;

    // Runs one CLI command on the running PBX (asterisk -rx) and returns its output.
    std::string cli(const std::string& command) const;
    // Stops the PBX ("core stop now", killed if it lingers) and starts it again on
    // the same ports with the same state.
    void stop();
    void start();
    void restart() {
        stop();
        start();
    }
    bool running() const;
    // The PBX's own log (notices, warnings, errors, verbose), for failure messages.
    std::string log() const;

    // Polls the CLI command until its output contains the text.
    bool waitForCli(const std::string& command, const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    const std::string& installation() const { return installation_; }

private:
    std::string installation_, root_, confDir_, stateDir_;
    int amiPort_ = 0, sipPort_ = 0, rtpStart_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

struct PhoneOptions {
    std::string user;      // the SIP user name, also the endpoint (1001)
    std::string password;  // its secret
    bool autoAnswer = true;  // answer every call at once; false: calls ring (180) until answer()
};

// A pjsua phone on loopback, registered with the PBX, steered through its standard input.
class SipPhone {
public:
    SipPhone(const RealPbx& pbx, PhoneOptions options);
    ~SipPhone();
    SipPhone(const SipPhone&) = delete;
    SipPhone& operator=(const SipPhone&) = delete;

    // Waits until the PBX lists this phone's contact.
    bool waitRegistered(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void call(const std::string& number);  // dials number@PBX
    void answer();                         // answers the ringing call with 200
    void hangup();                         // hangs up every call
    void unregister();                     // sends a REGISTER with Expires: 0
    void dtmf(const std::string& digits);  // RFC 4733 digits on the current call
    // "sip:<user>@127.0.0.1:<port>;ob": the contact the PBX keeps for it.
    std::string contactUri() const;
    const std::string& user() const { return options_.user; }
    std::string output() const { return process_->stdoutText() + process_->stderrText(); }

private:
    void command(const std::string& text);

    const RealPbx& pbx_;
    PhoneOptions options_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// Passwords of the shipped endpoints.
inline PhoneOptions alicePhone(bool autoAnswer = true) { return {"1001", "alicepw1001", autoAnswer}; }
inline PhoneOptions bobPhone(bool autoAnswer = true) { return {"1002", "bobpw1002", autoAnswer}; }
inline PhoneOptions carolPhone(bool autoAnswer = true) { return {"1003", "carolpw1003", autoAnswer}; }
