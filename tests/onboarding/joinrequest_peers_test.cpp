// The TANDREL_JOINREQUEST_PEERS list: addresses and CIDR ranges of both families,
// matched against a peer address; what the list refuses to parse.
#include "onboarding/joinrequest_peers.h"

#include <gtest/gtest.h>

// Parses peer lists written as the setting would hold them and asks about one address at a time,
// so parsing and matching are checked together. The bounds of a range, both address families and
// the empty list are covered here; the second test covers text that must not parse.
TEST(JoinRequestPeersTest, RangesAdmitTheirAddressesOnly) {
    auto peers = parsePeerList(" 192.0.2.7 , 10.8.0.0/13,2001:db8::/32,, ::1");
    ASSERT_TRUE(peers) << peers.error().message;
    struct Case {
        const char* address;
        bool admitted;
    };
    for (const Case& c : std::vector<Case>{{"192.0.2.7", true},
                                           {"192.0.2.8", false},
                                           {"10.15.255.255", true},
                                           {"10.16.0.0", false},
                                           {"10.7.255.255", false},
                                           {"2001:db8:ffff::1", true},
                                           {"2001:db9::1", false},
                                           {"::1", true},
                                           {"::ffff:192.0.2.7", true},  // the same peer in mapped form
                                           {"", false},
                                           {"not-an-address", false}})
        EXPECT_EQ(peerAdmitted(*peers, c.address), c.admitted) << c.address;

    // An empty list means no restriction, not that nobody is admitted.
    auto everyone = parsePeerList("");
    ASSERT_TRUE(everyone);
    EXPECT_TRUE(peerAdmitted(*everyone, "203.0.113.5"));
    auto all4 = parsePeerList("0.0.0.0/0");
    ASSERT_TRUE(all4);
    EXPECT_TRUE(peerAdmitted(*all4, "203.0.113.5"));
    // A zero-length IPv4 prefix still covers IPv4 alone.
    EXPECT_FALSE(peerAdmitted(*all4, "2001:db8::1"));
}

TEST(JoinRequestPeersTest, UnusableEntriesAreRefusedByName) {
    // Prefixes stop at 32 and 128 bits, and a prefix must be a complete number.
    for (const char* bad : {"example.com", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "2001:db8::/129", "1.2.3.4/-1",
                            "10.0.0.1 10.0.0.2"}) {
        auto peers = parsePeerList(bad);
        ASSERT_FALSE(peers) << bad;
        EXPECT_NE(peers.error().message.find("TANDREL_JOINREQUEST_PEERS"), std::string::npos);
    }
}
