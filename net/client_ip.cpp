// Client address look-up. Forwarding headers are believed only from trusted proxies:
// anyone else could write any address into them.
#include "net/client_ip.h"

#include "core/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

const std::string ipNotFound = "IP not found";

// Joins the sixteen bytes, high byte first, into eight words and prints them in lower-case hex
// without leading zeros. Bytes 20 01 0d b8, eleven zeros and 01 give "2001:db8::1".
std::string formatIPv6(const std::array<unsigned char, 16>& bytes) {
    std::array<unsigned, 8> words{};
    for (size_t i = 0; i < 8; ++i) words[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // The longest run of two or more zero words is shortened to "::" (the first on a tie).
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        if (j - i > bestLength && j - i >= 2) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own ++i makes the last step: a run at word 2 of length 5 sets i to 6, and
            // printing goes on at word 7.
            i += bestLength - 1;
            continue;
        }
        // After "::" no further colon is due, since the run already wrote its own separators.
        if (!out.empty() && out.back() != ':') out += ':';
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%x", words[i]);
        out += buffer;
    }
    return out;
}

}  // namespace

std::optional<std::string> canonicalIP(std::string_view text) {
    std::string value(text);
    if (value.empty() || value.size() > 64) return std::nullopt;
    unsigned char v4[4];
    if (inet_pton(AF_INET, value.c_str(), v4) == 1) {
        char buffer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, v4, buffer, sizeof buffer);
        return std::string(buffer);
    }
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET6, value.c_str(), v6.data()) == 1) {
        static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(std::begin(mappedPrefix), std::end(mappedPrefix), v6.begin())) {
            char buffer[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, v6.data() + 12, buffer, sizeof buffer);
            return std::string(buffer);
        }
        return formatIPv6(v6);
    }
    return std::nullopt;
}

namespace {
// Both sides go through canonicalIP, so two spellings of one address match. A configured entry
// that does not parse matches no peer.
bool isTrustedProxy(const std::string& peer) {
    auto canonicalPeer = canonicalIP(peer);
    if (!canonicalPeer) return false;
    for (const std::string& proxy : settings().trustedProxies) {
        auto canonicalProxy = canonicalIP(proxy);
        if (canonicalProxy && *canonicalProxy == *canonicalPeer) return true;
    }
    return false;
}
}  // namespace

Result<std::string> getIP(const HttpRequest& request) {
    if (isTrustedProxy(request.remoteAddress)) {
        // The last header line holds what the nearest proxy appended.
        std::vector<std::string> lines = request.headers.getAll("X-Forwarded-For");
        if (!lines.empty()) {
            const std::string& line = lines.back();
            size_t comma = line.rfind(',');
            std::string last = comma == std::string::npos ? line : line.substr(comma + 1);
            // An element that does not parse is no error here: control falls through to the peer's
            // own address.
            if (auto address = canonicalIP(last)) return *address;
        }
    }
    if (request.remoteAddress.empty()) return fail("missing port in address");
    auto address = canonicalIP(request.remoteAddress);
    if (!address) return fail(ipNotFound);
    // This rewrite covers the peer address alone; a "::1" taken from the forwarding header has
    // already been returned unchanged.
    if (*address == "::1") return std::string("127.0.0.1");
    return *address;
}

std::string getIPAddress(const HttpRequest& request) { return request.remoteAddress; }
