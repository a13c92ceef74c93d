// pbxsim: the simulated PBX's manager interface: sessions, the actions the server
// uses, and the state that tests steer through the control interface.
#pragma once

#include "ami/ami_message.h"
#include "core/json.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pbxsim {

struct Session {
    int fd = -1;
    std::mutex writeMutex;
    bool loggedIn = false;  // guarded by Sim::mutex
    bool eventsOn = true;   // guarded by Sim::mutex
};

class Sim {
public:
    explicit Sim(std::string confDir);

    // Serves one accepted AMI connection until it closes; blocks.
    void serve(int fd);
    // Handles one control request (a JSON object) and returns the JSON answer.
    OrderedJson control(const Json& request);

    // Refused connections: the listener stays closed until this time.
    std::chrono::steady_clock::time_point refuseUntil() const;

private:
    void handle(const std::shared_ptr<Session>& session, const AmiMessage& message);
    void send(const std::shared_ptr<Session>& session, const std::string& bytes);
    void broadcastEvent(const AmiHeaders& headers);
    void dropAll();
    void refreshLiveAors();
    std::string nextChannelId();
    // The other channel of the channel's bridge.
    std::optional<std::string> bridgedWith(const std::string& channel);
    // Removes a live channel and raises the SoftHangupRequest the PBX sends as it ends.
    void endChannel(const std::string& channel);
    // A contact of an AOR registered ("NonQualified", "Reachable"), failed
    // ("Unreachable") or left ("Removed"): the AOR list follows and ContactStatus goes out.
    void contactStatus(const std::string& aor, const std::string& uri, const std::string& status);
    // "pjsip show aors" as the PBX prints it.
    std::vector<std::string> aorListing();
    // "pjsip show endpoints" for the loaded objects, contacts and channels.
    std::vector<std::string> endpointListingNow();
    void loadManagerConf();

    std::string confDir_;
    mutable std::mutex mutex_;
    std::string user_, secret_;
    std::map<int, std::shared_ptr<Session>> sessions_;
    std::vector<AmiHeaders> actions_;                 // every action received, headers in order
    std::map<std::string, std::string> refused_;      // lower-case action -> error message
    std::set<std::string> silent_;                    // lower-case actions never answered
    struct Canned {
        AmiHeaders headers;  // "Response" and the rest; the ActionID is added
        int delayMs = 0;
    };
    std::map<std::string, Canned> canned_;            // lower-case action -> fixed answer
    std::vector<AmiHeaders> channels_;                // live channels, CoreShowChannel headers
    std::map<std::string, std::string> contacts_;     // AOR -> Contacts value
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> liveAors_;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> liveObjects_;  // every PJSIP object
    std::map<std::string, std::string> contactStates_;  // "AOR/URI" -> its last ContactStatus
    bool commandFollows_ = false;                     // answer Command in the old form
    unsigned nextChannel_ = 0;                        // numbers of originated channels
    std::chrono::steady_clock::time_point refuseUntil_{};
};

}  // namespace pbxsim
