/*
 * Parses the peer setting into address ranges and tests connection addresses against them.
 * loadJoinRequestPeers fills the shared list, which has no lock and so must be loaded before
 * requests are served; the handlers then pass joinRequestPeers() to peerAdmitted. IPv4 and IPv6
 * share one 16-byte form, so a single prefix comparison covers both.
 */
#include "onboarding/joinrequest_peers.h"

#include "core/text.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

PeerList configuredPeers;

std::optional<std::array<unsigned char, 16>> parseAddress(const std::string& text, bool& isV4) {
    std::array<unsigned char, 16> bytes{};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        isV4 = true;
        return bytes;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        isV4 = false;
        return bytes;
    }
    return std::nullopt;
}

bool inRange(const PeerRange& range, const std::array<unsigned char, 16>& address) {
    int bits = range.prefixBits;
    for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // Whole bytes use mask ff and the last one keeps only its leading bits. With 108 bits, 13
        // bytes are compared fully and the 14th with f0. Zero bits compare nothing and match every
        // address.
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((address[i] & mask) != (range.address[i] & mask)) return false;
    }
    return true;
}

}  // namespace

Result<PeerList> parsePeerList(std::string_view text) {
    PeerList peers;
    for (const std::string& piece : splitOn(text, ',')) {
        std::string entry(trimAsciiSpace(piece));
        if (entry.empty()) continue;
        size_t slash = entry.find('/');
        bool isV4 = false;
        auto address = parseAddress(entry.substr(0, slash), isV4);
        if (!address) return fail("TANDREL_JOINREQUEST_PEERS: not an address or range: " + entry);
        PeerRange range{*address, 128};
        if (slash != std::string::npos) {
            std::string_view bits = std::string_view(entry).substr(slash + 1);
            int prefix = -1;
            auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            int most = isV4 ? 32 : 128;
            // The end check refuses trailing characters, as in "8x", which from_chars alone would
            // read as 8.
            if (error != std::errc() || end != bits.data() + bits.size() || bits.empty() || prefix < 0 || prefix > most)
                return fail("TANDREL_JOINREQUEST_PEERS: not an address or range: " + entry);
            range.prefixBits = isV4 ? 96 + prefix : prefix;
        }
        peers.push_back(range);
    }
    return peers;
}

bool peerAdmitted(const PeerList& peers, std::string_view address) {
    if (peers.empty()) return true;
    bool isV4 = false;
    auto parsed = parseAddress(std::string(address), isV4);
    // Once a list is set, an address that cannot be parsed is refused.
    if (!parsed) return false;
    for (const PeerRange& range : peers)
        if (inRange(range, *parsed)) return true;
    return false;
}

Result<> loadJoinRequestPeers() {
    const char* value = std::getenv("TANDREL_JOINREQUEST_PEERS");
    auto peers = parsePeerList(value ? value : "");
    if (!peers) return std::unexpected(peers.error());
    // The list is replaced only after the whole text has parsed, so a bad entry leaves the former
    // one in place.
    configuredPeers = std::move(*peers);
    return {};
}

const PeerList& joinRequestPeers() { return configuredPeers; }
