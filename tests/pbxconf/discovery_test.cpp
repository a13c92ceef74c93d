// The PBX discovery of start-up: the AMI secret of manager.conf, the public address and
// host name of pjsip.transports.conf and the fallback to the IP lookup.
#include "pbxconf/discovery.h"

#include "tests/core/config_files_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// ---- manager.conf ----

TEST_F(ConfigFilesTest, AdminSecretFromManagerConf) {
    struct Case {
        const char* text;
        const char* secret;
    };
    const Case cases[] = {
        {"[admin]\nsecret = s3cret\n", "s3cret"},
        {"[admin]\r\nsecret=crlf\r\n", "crlf"},
        // The first secret line after [admin] wins, even in a later section.
        {"[admin]\ndeny=0.0.0.0\n[other]\nsecret=later\nsecret=ignored\n", "later"},
        {"secret=before\n[admin]\nsecret=after\n", "after"},
        {"[general]\nsecret=notadmin\n", ""},
        {"", ""},
    };
    setAsteriskPath();
    for (const Case& c : cases) {
        write(asterisk_ + "/manager.conf", c.text);
        auto found = get_admin_pass_manager_conf();
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->first, "admin");
        EXPECT_EQ(found->second, c.secret) << c.text;
    }
}

TEST_F(ConfigFilesTest, MissingManagerConfIsFatal) {
    setAsteriskPath();
    auto found = get_admin_pass_manager_conf();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "open " + asterisk_ + "/manager.conf: no such file or directory");
    EXPECT_EQ(found.error().exitStatus, 1);
}

// ---- pjsip.transports.conf and the IP lookup ----

TEST_F(ConfigFilesTest, PublicAddressAndHostFromTransports) {
    struct Case {
        std::string text;
        std::string address;
        std::string host;
    };
    const Case cases[] = {
        {transportsWithAddress, "198.51.100.4", "pbx.example.com"},
        {"[0.0.0.0-tls]\nexternal_signaling_address=198.51.100.5\npriv_key_file=/tmp/other.key\n", "198.51.100.5", ""},
        // Later lines overwrite earlier ones, to the end of the file.
        {"[0.0.0.0-tls]\nexternal_signaling_address=198.51.100.6\n[x]\nexternal_signaling_address=198.51.100.7\n",
         "198.51.100.7", ""},
        // Nothing before the TLS section counts; the lookup is unreachable.
        {"[0.0.0.0-udp]\nexternal_signaling_address=192.0.2.9\n[0.0.0.0-tls]\n", "", ""},
    };
    setAsteriskPath();
    for (const Case& c : cases) {
        write(asterisk_ + "/pjsip.transports.conf", c.text);
        auto found = get_public_ip_hostname();
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->first, c.address) << c.text;
        EXPECT_EQ(found->second, c.host) << c.text;
    }
    ::unlink((asterisk_ + "/pjsip.transports.conf").c_str());
    auto missing = get_public_ip_hostname();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().exitStatus, 1);
}

TEST_F(ConfigFilesTest, LookupFallbackGivesAddressAndHost) {
    OneShotHttpServer lookup(R"({"status":"success","query":"203.0.113.7"})");
    Settings s = settings();
    s.ipLookupUrl = lookup.url();
    setSettings(s);
    setAsteriskPath();
    write(asterisk_ + "/pjsip.transports.conf", "[0.0.0.0-tls]\npriv_key_file=/etc/asterisk/keys/a.key\n");
    auto found = get_public_ip_hostname();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->first, "203.0.113.7");
    EXPECT_EQ(found->second, "203.0.113.7");
}

}  // namespace
