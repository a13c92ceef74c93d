// The outgoing HTTPS client against cloudsim: GET and POST, statuses as replies,
// the extra CA file and the time-out.
#include "net/http_client.h"

#include "tests/cloud/cloud_fixture.h"
#include "tests/core/config_files_fixture.h"

namespace {
using HttpClientTest = CloudSimTest;

TEST_F(HttpClientTest, GetAndPostReturnStatusAndBody) {
    auto ip = httpGet(sim().ipLookupUrl());
    ASSERT_TRUE(ip.has_value()) << ip.error().message;
    EXPECT_EQ(ip->status, 200);
    EXPECT_EQ(ip->body, R"({"query":"203.0.113.7"})");

    sim().configure({{"register_mode", "http500"}});
    auto post = httpPostJson(settings().apiTandrelUrl(), R"({"action":"REGISTER_TDSERVER"})");
    ASSERT_TRUE(post.has_value()) << post.error().message;
    EXPECT_EQ(post->status, 500);
    EXPECT_EQ(post->body, "Internal Server Error");

    // A body larger than a few kilobytes goes out whole and at once.
    std::string big = R"({"action":"X","pad":")" + std::string(200000, 'p') + "\"}";
    auto large = httpPostJson(settings().apiPbxUrl(), big);
    ASSERT_TRUE(large.has_value()) << large.error().message;
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/ip");
    EXPECT_EQ(requests[2].body, big);
}

TEST_F(HttpClientTest, TransportFailuresAreErrors) {
    Settings next = settings();
    next.caFile = "/nonexistent/ca.pem";
    setSettings(next);
    EXPECT_FALSE(httpGet(sim().ipLookupUrl()).has_value());

    next.caFile.clear();  // system roots only: the test CA is not among them
    setSettings(next);
    EXPECT_FALSE(httpGet(sim().ipLookupUrl()).has_value());

    makeCloudUnreachable();
    auto refused = httpGet(settings().cloudUrl + "/ip");
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().message.empty());
}

TEST_F(HttpClientTest, CertificateForAnotherNameIsRefused) {
    // Signed by the trusted test CA, but for a name other than the one connected to.
    CloudSim elsewhere(otherCertificate("test-certs-othername", "other.example", {}));
    auto reply = httpGet(elsewhere.ipLookupUrl());
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().message.find("host name"), std::string::npos) << reply.error().message;
}

TEST_F(HttpClientTest, SilentPeerTimesOut) {
    sim().configure({{"register_mode", "no_answer"}});
    setHttpTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(500)});
    auto reply = httpPostJson(settings().apiTandrelUrl(), R"({"action":"REGISTER_TDSERVER"})");
    EXPECT_FALSE(reply.has_value());
}
TEST_F(ConfigFilesTest, LookupReplyThatIsNotAnAddressIsRefused) {
    for (const char* body : {R"({"query":"evil.example\"/><script>"})", R"({"query":""})", R"({"status":"fail"})",
                             "not json"}) {
        OneShotHttpServer lookup(body);
        Settings s = settings();
        s.ipLookupUrl = lookup.url();
        setSettings(s);
        EXPECT_EQ(getip2(), "") << body;
    }
}

}  // namespace
