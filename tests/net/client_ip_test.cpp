/*
 * Checks how a client's address is worked out from a request, and how the text of an address is
 * put into one canonical form. The fixture puts a fixed list of trusted proxies into the shared
 * settings, and its tests build their requests by hand, so no connection is involved. getIP may
 * follow X-Forwarded-For, getIPAddress reports the peer alone, and canonicalIP is tested without
 * the fixture, on plain strings.
 */
#include "net/client_ip.h"

#include "core/settings.h"

#include <gtest/gtest.h>

namespace {

class ClientIpTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings();
        Settings changed = saved_;
        changed.trustedProxies = {"10.0.0.1", "fd00::1"};
        setSettings(changed);
    }
    void TearDown() override { setSettings(saved_); }

    // Each element becomes a header line of its own: {"a", "b"} gives two X-Forwarded-For lines,
    // while {"a,b"} gives one line holding a list.
    static HttpRequest request(const std::string& peer, std::vector<std::string> forwardedFor = {}) {
        HttpRequest r;
        r.method = "GET";
        r.path = r.rawPath = r.target = "/api";
        r.remoteAddress = peer;
        r.remotePort = 50412;
        for (auto& line : forwardedFor) r.headers.add("X-Forwarded-For", line);
        return r;
    }

    Settings saved_;
};

TEST_F(ClientIpTest, GetIPFollowsForwardingOnlyFromTrustedProxies) {
    struct Case {
        std::string peer;
        std::vector<std::string> forwardedFor;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", {"198.51.100.4"}, "198.51.100.4"},
        // The last element " 10.0.0.9" starts with a blank, so it is not an address.
        {"10.0.0.1", {"198.51.100.4, 10.0.0.9"}, "10.0.0.1"},
        {"10.0.0.1", {"198.51.100.4,203.0.113.9"}, "203.0.113.9"},
        {"10.0.0.1", {"2001:DB8:0:0:0:0:0:5"}, "2001:db8::5"},
        {"10.0.0.1", {"::ffff:198.51.100.4"}, "198.51.100.4"},
        {"10.0.0.1", {"::1"}, "::1"},
        {"10.0.0.1", {"junk"}, "10.0.0.1"},
        {"10.0.0.1", {""}, "10.0.0.1"},
        {"10.0.0.1", {"010.1.2.3"}, "10.0.0.1"},
        {"10.0.0.1", {"fe80::1%eth0"}, "10.0.0.1"},
        // Only the nearest proxy's line counts, not one the client wrote itself.
        {"10.0.0.1", {"6.6.6.6", "198.51.100.4"}, "198.51.100.4"},
        {"fd00::1", {"198.51.100.4"}, "198.51.100.4"},
        // Anyone else may write whatever they like into the header.
        {"203.0.113.7", {"198.51.100.4"}, "203.0.113.7"},
        {"127.0.0.1", {"198.51.100.4"}, "127.0.0.1"},
        {"::1", {}, "127.0.0.1"},
        {"::1", {"198.51.100.4"}, "127.0.0.1"},
        {"2001:db8::5", {}, "2001:db8::5"},
        {"192.0.2.10", {}, "192.0.2.10"},
    };
    for (const Case& c : cases) {
        auto ip = getIP(request(c.peer, c.forwardedFor));
        ASSERT_TRUE(ip.has_value()) << c.peer << " " << ip.error().message;
        EXPECT_EQ(*ip, c.expected) << "peer " << c.peer << ", header " << ::testing::PrintToString(c.forwardedFor);
    }
}

TEST_F(ClientIpTest, GetIPErrors) {
    auto notAnAddress = getIP(request("not-an-ip"));
    ASSERT_FALSE(notAnAddress.has_value());
    EXPECT_EQ(notAnAddress.error().message, "IP not found");
    EXPECT_FALSE(getIP(request("")).has_value());
}

TEST_F(ClientIpTest, GetIPAddressIgnoresForwardingHeaders) {
    EXPECT_EQ(getIPAddress(request("203.0.113.7", {"198.51.100.4"})), "203.0.113.7");
    EXPECT_EQ(getIPAddress(request("10.0.0.1", {"198.51.100.4"})), "10.0.0.1");
    // The IPv6 loopback keeps its form here, whereas getIP reports the same peer as 127.0.0.1.
    EXPECT_EQ(getIPAddress(request("::1")), "::1");
}

TEST(CanonicalIP, FormsAndRejects) {
    // There are two runs of zeros, groups 2-3 and groups 5-7, and the longer one becomes "::". The
    // next case shows that a single zero group stays written out.
    EXPECT_EQ(canonicalIP("1:0:0:1:0:0:0:1"), "1:0:0:1::1");
    EXPECT_EQ(canonicalIP("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1");
    EXPECT_EQ(canonicalIP("0:0:0:0:0:0:0:0"), "::");
    EXPECT_EQ(canonicalIP("::ffff:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(canonicalIP("198.51.100.4"), "198.51.100.4");
    EXPECT_FALSE(canonicalIP(" 198.51.100.4").has_value());
    EXPECT_FALSE(canonicalIP("1.2.3").has_value());
    EXPECT_FALSE(canonicalIP("[::1]").has_value());
}

}  // namespace
