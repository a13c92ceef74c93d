// Runs the pbxsim tool (the PBX stand-in) for a test: on free ports over a given
// Asterisk configuration directory, steered and inspected through its control port.
// Control calls throw std::runtime_error when pbxsim cannot be reached.
#pragma once

#include "ami/ami_message.h"
#include "core/json.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PbxSim {
public:
    // confDir: the configuration directory pbxsim reads and writes (manager.conf gives
    // the Login user and secret).
    // env: more of pbxsim's environment (e.g. PBXSIM_CDR_DB for its call records).
    explicit PbxSim(const std::string& confDir, const std::map<std::string, std::string>& env = {});
    ~PbxSim();
    PbxSim(const PbxSim&) = delete;
    PbxSim& operator=(const PbxSim&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }  // for TANDREL_AMI_ADDR

    // Sends an event to every logged-in session that has events on.
    void injectEvent(const AmiHeaders& headers);
    // The live channels, each as its CoreShowChannel headers (at least "Channel").
    void setChannels(const std::vector<AmiHeaders>& channels);
    // The "Contacts" value Pjsipshowaors reports for an AOR.
    void setContacts(const std::string& aor, const std::string& contacts);
    // A contact of the AOR registers ("NonQualified", "Reachable"), fails ("Unreachable")
    // or leaves ("Removed"): the AOR's contacts follow and ContactStatus goes out.
    void contactStatus(const std::string& aor, const std::string& uri, const std::string& status);
    // A live channel ends: it leaves the channel list with the PBX's SoftHangupRequest
    // (its ChannelState/ChannelStateDesc as set, "Up" when not given).
    void endChannel(const std::string& channel);
    // Closes every AMI connection.
    void dropConnections();
    // Closes the AMI port for the given time, so connecting is refused.
    void refuseConnections(std::chrono::milliseconds duration);
    // Answers the named action with Response: Error and this Message.
    void refuseAction(const std::string& action, const std::string& message);
    // Answers the named action with these headers ("Response" first among them; the
    // ActionID is added), after the given delay.
    void answerAction(const std::string& action, const AmiHeaders& headers,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Never answers the named action.
    void silenceAction(const std::string& action);
    // Command answers in the old "Response: Follows" form (true) or the Output form.
    void setCommandFollows(bool follows);
    // Every action received, headers in order.
    std::vector<AmiHeaders> actions();
    // The actions with this name (case-insensitive).
    std::vector<AmiHeaders> actionsNamed(const std::string& action);
    // Sessions that are logged in now.
    int loggedInSessions();
    // Re-reads the PJSIP files as a reload would.
    void reloadPjsip();
    // Forgets the recorded actions and every steering setting.
    void reset();
    // Records a finished call in the call-detail table (the "record_call" control request of
    // tools/pbxsim/calls.h); its answer.
    Json recordCall(const Json& call);
    int controlPort() const { return controlPort_; }

    ChildProcess& process() { return *process_; }

    // One control request as it stands (the FastAGI calls of tests/support/pbx_calls.h).
    Json control(const Json& request);

private:

    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    int controlPort_ = 0;
};

// Where the pbxsim executable is built.
std::string pbxsimBinary();
