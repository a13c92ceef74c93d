// The PBX actions behind the call-control messages. The AMI link plugs its
// operations in at start-up; until then each one fails with "no session".
// Every operation waits for the PBX's answer and gives true when it accepted.
#pragma once

#include <functional>
#include <string>

struct CallControlOps {
    std::function<bool(const std::string& channel)> amiPark;
    std::function<bool(const std::string& channel, const std::string& exten, const std::string& context)> amiAtxFer;
    std::function<bool(const std::string& channel, const std::string& direction, const std::string& state)>
        amiMuteAudio;
    std::function<bool(const std::string& channel, const std::string& exten, const std::string& context,
                       const std::string& extraChannel, const std::string& extraExten,
                       const std::string& extraContext)>
        amiRedirect;
    std::function<bool()> amiCoreShowChannels;
};

// Replaces the operations; a member left empty keeps failing with "no session".
// Safe to call while connections run.
void setCallControlOps(CallControlOps ops);
// The operations in force, each member set (the defaults fill the gaps).
CallControlOps callControlOps();
