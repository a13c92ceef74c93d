// The listener's limits as the environment sets them.
#include "core/settings.h"
#include "net/server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Sets an environment variable for the life of the object.
struct ScopedEnv {
    // Kept as a copy so the destructor can name the variable. The destructor unsets it and does
    // not bring back an earlier value.
    std::string name;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

}  // namespace

// The first checks expect the built-in defaults, so none of these variables may be set in the
// environment that runs the test.
TEST(SettingsTest, ListenerLimitsComeFromTheEnvironment) {
    auto defaults = loadSettingsFromEnvironment();
    ASSERT_TRUE(defaults) << defaults.error().message;
    HttpLimits limits = httpLimitsFrom(*defaults);
    EXPECT_EQ(limits.handshake, std::chrono::seconds(10));
    EXPECT_EQ(limits.header, std::chrono::seconds(30));
    EXPECT_EQ(limits.body, std::chrono::seconds(60));
    EXPECT_EQ(limits.handler, std::chrono::seconds(120));
    EXPECT_EQ(limits.write, std::chrono::seconds(60));
    EXPECT_EQ(limits.maxConnections, 20000);
    EXPECT_EQ(limits.maxConnectionsPerAddress, 12000);
    EXPECT_EQ(limits.maxHttpConnectionsPerAddress, 1000);
    EXPECT_FALSE(defaults->maxConnectionsGiven);
    EXPECT_EQ(defaults->apiWorkers, 16);
    EXPECT_EQ(defaults->apiRequestsPerAddress, 64);

    {
        // 1500 ms is no whole number of seconds, so a limit cut to seconds would become 1 s and
        // fail the check below.
        ScopedEnv body("TANDREL_HTTP_BODY_TIMEOUT_MS", "1500");
        ScopedEnv perAddress("TANDREL_MAX_CONNECTIONS_PER_ADDRESS", "256");
        ScopedEnv total("TANDREL_MAX_CONNECTIONS", "20000");
        auto set = loadSettingsFromEnvironment();
        ASSERT_TRUE(set) << set.error().message;
        EXPECT_TRUE(set->maxConnectionsGiven);  // the same number, but the operator's
        EXPECT_EQ(httpLimitsFrom(*set).body, std::chrono::milliseconds(1500));
        EXPECT_EQ(httpLimitsFrom(*set).maxConnectionsPerAddress, 256);
    }
    // Each variable is tried alone: env ends with every pass of the inner loop, so a refusal can
    // only come from the one name set at that moment. The values cover zero, a negative number,
    // text and a number too large for 32 bits.
    for (const char* name : {"TANDREL_HTTP_HANDSHAKE_TIMEOUT_MS", "TANDREL_HTTP_HEADER_TIMEOUT_MS",
                             "TANDREL_HTTP_HANDLER_TIMEOUT_MS", "TANDREL_HTTP_WRITE_TIMEOUT_MS",
                             "TANDREL_MAX_CONNECTIONS", "TANDREL_MAX_HTTP_CONNECTIONS_PER_ADDRESS",
                             "TANDREL_API_WORKERS", "TANDREL_API_REQUESTS_PER_ADDRESS"}) {
        for (const char* bad : {"0", "-5", "ten", "99999999999"}) {
            ScopedEnv env(name, bad);
            auto refused = loadSettingsFromEnvironment();
            ASSERT_FALSE(refused) << name << "=" << bad;
            // The message has to name the variable, so that an operator can tell which setting to
            // correct.
            EXPECT_NE(refused.error().message.find(name), std::string::npos) << refused.error().message;
        }
    }
}
