// Whether the PBX link is up, and since when: noted by the session task when it logs
// in, when the network fails and when it is back. For the console's dashboard.
#pragma once

#include <chrono>

struct AmiLinkState {
    bool up = false;
    std::chrono::system_clock::time_point since{};  // epoch: never up yet
};

void noteAmiLink(bool up);
AmiLinkState amiLinkState();
