// Who may call the plain JSON join-request endpoints (/new-joinrequest,
// /get-joinrequest, /remove-joinrequest), which carry no login of their own: the
// setting TANDREL_JOINREQUEST_PEERS, addresses or CIDR ranges separated by commas,
// matched against the connection's own peer address (forwarding headers never count).
// Empty, the default, admits everyone.
#pragma once

#include "core/error.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

struct PeerRange {
    std::array<unsigned char, 16> address{};  // IPv4 in its mapped IPv6 form
    int prefixBits = 128;
};
using PeerList = std::vector<PeerRange>;

// Parses "192.0.2.7, 10.0.0.0/8, 2001:db8::/32"; an entry that is neither an address
// nor a range is an error naming it.
Result<PeerList> parsePeerList(std::string_view text);
// Whether the address (dotted IPv4 or IPv6 text) lies in one of the ranges; an empty
// list admits every address.
bool peerAdmitted(const PeerList& peers, std::string_view address);

// Reads TANDREL_JOINREQUEST_PEERS once at start-up; an unusable value is an error.
Result<> loadJoinRequestPeers();
// The list in force (read-only once the server serves).
const PeerList& joinRequestPeers();
