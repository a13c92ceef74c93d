// The PBX actions behind the call-control messages. Start-up plugs the AMI link's
// operations in; until then each one fails with "no session".
// Every operation waits for the PBX's answer and gives true when it accepted.
#pragma once

#include <functional>
#include <string>

struct CallControlOps {
    // timeoutChannel: the party to call back when the park times out; empty: the one
    // bridged with the channel.
    std::function<bool(const std::string& channel, const std::string& timeoutChannel)> park;
    std::function<bool(const std::string& channel, const std::string& exten, const std::string& context)>
        attendedTransfer;
    std::function<bool(const std::string& channel, const std::string& direction, const std::string& state)>
        muteAudio;
    std::function<bool(const std::string& channel, const std::string& exten, const std::string& context,
                       const std::string& extraChannel, const std::string& extraExten,
                       const std::string& extraContext)>
        redirect;
    std::function<bool()> coreShowChannels;
};

// Replaces the operations; a member left empty keeps failing with "no session".
// Safe to call while connections run.
void setCallControlOps(CallControlOps ops);
// The operations in force, each member set (the defaults fill the gaps).
CallControlOps callControlOps();
