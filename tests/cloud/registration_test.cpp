// Registration against cloudsim in each of its answer modes, and the check-in host lookup.
#include "cloud/registration.h"

#include "tests/cloud/cloud_fixture.h"

#include <netdb.h>

namespace {
using RegistrationTest = CloudSimTest;

// Judges registerTdServer() by its effects: the values it leaves in the core state, the request
// the simulator recorded and the trace on stdout. A snapshot holds the API key twice, from its own
// state field and from the configuration table, so a test notices when only one of them changes.
// Tests of refused replies first plant known old values, which tells "kept" apart from "cleared".
// The second fixture needs no simulator: it sets a host name, runs setAIPServerIPv4() and reads
// back the address.
struct Stored {
    std::string apikey, key, iv, configApikey;
};

// Copies the values under a shared lock, so callers compare them after it is released. A missing
// configuration entry reads as empty text and can't be told from an empty one.
Stored stored() {
    auto lock = lockStateShared();
    const auto& s = coreState();
    auto it = s.config.find("apikey");
    return {s.apikey, s.kiv_key, s.kiv_iv, it == s.config.end() ? "" : it->second};
}

// The lock ends with this function, before the caller goes on to registerTdServer(), which works
// on the same state.
void storeOld() {
    auto lock = lockStateExclusive();
    coreState().apikey = "old-apikey";
    coreState().kiv_key = "old-key-material";
    coreState().kiv_iv = "old-iv-material!";
    coreState().config["apikey"] = "old-apikey";
}

// Must match what storeOld() writes, field for field; change the two together.
const Stored oldValues{"old-apikey", "old-key-material", "old-iv-material!", "old-apikey"};

// Uses EXPECT rather than ASSERT so that one run reports every field that differs, with `what`
// naming the case.
void expectStored(const Stored& actual, const Stored& expected, const std::string& what) {
    EXPECT_EQ(actual.apikey, expected.apikey) << what;
    EXPECT_EQ(actual.key, expected.key) << what;
    EXPECT_EQ(actual.iv, expected.iv) << what;
    EXPECT_EQ(actual.configApikey, expected.configApikey) << what;
}

TEST_F(RegistrationTest, UsableReplySetsKeyMaterialAndRequestIsExact) {
    // Quotes, a line break and <, > and & are there to exercise the JSON escaping. The
    // admin_password entry must not reach the request.
    setConfig({{"public_hostname", "pbx.example.com"},
               {"name", "Head \"Office\""},
               {"description", "line one\nline two"},
               {"metadata", "<m&m>"},
               {"wifi_ssid", "office-net"},
               {"wifi_bssid", "aa:bb:cc:dd:ee:ff"},
               {"wifi_password", "wifi-Secret-93"},
               {"admin_password", "not-sent"}});
    storeOld();
    // The trace is only written at a detailed enough level, and the capture has to start before
    // the call; TearDown restores the level.
    currentLogLevel = DEBUG;
    testing::internal::CaptureStdout();
    registerTdServer();
    std::string trace = testing::internal::GetCapturedStdout();

    expectStored(stored(), {CloudSim::defaultApiKey, CloudSim::defaultKey, CloudSim::defaultIv, CloudSim::defaultApiKey},
                 "ok");
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/tandrel");
    EXPECT_EQ(requests[0].body,
              R"({"action":"REGISTER_TDSERVER","hostname":"pbx.example.com","name":"Head \"Office\"",)"
              R"("description":"line one\nline two","metadata":"\u003cm\u0026m\u003e","wifi_ssid":"office-net",)"
              R"("wifi_bssid":"aa:bb:cc:dd:ee:ff","wifi_password":"wifi-Secret-93"})");

    // The request is traced, but never the Wi-Fi password, the API key or the key material.
    EXPECT_NE(trace.find("REGISTER_TDSERVER"), std::string::npos) << trace;
    // Finding the field's name shows that the request body was traced, so the search for secrets
    // below can't pass merely because nothing was logged.
    EXPECT_NE(trace.find("wifi_password"), std::string::npos) << trace;
    for (const char* secret : {"wifi-Secret-93", CloudSim::defaultApiKey, CloudSim::defaultKey, CloudSim::defaultIv})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in " << trace;
}

// SetUp emptied the configuration, so none of the keys exist here; each field must still be
// present in the body.
TEST_F(RegistrationTest, MissingConfigurationKeysAreSentAsEmptyText) {
    registerTdServer();
    auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              R"({"action":"REGISTER_TDSERVER","hostname":"","name":"","description":"","metadata":"",)"
              R"("wifi_ssid":"","wifi_bssid":"","wifi_password":""})");
    EXPECT_EQ(stored().apikey, CloudSim::defaultApiKey);
}

TEST_F(RegistrationTest, UnusableRepliesChangeNothing) {
    for (const char* mode : {"no_kiv", "three_pieces", "double_space", "non_string", "non_string_kiv", "http500",
                             "not_json"}) {
        // Planted again for each mode, so a wrong change in one round can't affect the next.
        storeOld();
        sim().configure({{"register_mode", mode}});
        registerTdServer();
        expectStored(stored(), oldValues, mode);
    }
    // One request for each of the seven modes: an unusable reply is not followed by a second try.
    EXPECT_EQ(sim().requests().size(), 7u);

    // Starting from nothing, nothing is set either.
    {
        // The inner scope releases the exclusive lock before registerTdServer() runs.
        auto lock = lockStateExclusive();
        coreState() = CoreState{};
    }
    sim().configure({{"register_mode", "three_pieces"}});
    registerTdServer();
    expectStored(stored(), {}, "empty start");
}

TEST_F(RegistrationTest, KivMustSplitIntoExactlyTwoPieces) {
    struct Case {
        const char* kiv;
        bool usable;
    };
    // Splitting is at every single space and empty pieces count: "key  iv" gives three pieces and
    // "key iv " ends in an empty third, so both are refused, while " iv" gives an empty key and
    // "iv" and is accepted. The length of a piece doesn't matter either.
    for (const Case& c : {Case{"short key", true}, Case{"a b c", false}, Case{"nospace", false},
                          Case{"key  iv", false}, Case{"key iv ", false}, Case{" iv", true}}) {
        storeOld();
        sim().configure({{"kiv", c.kiv}, {"apikey", "new-apikey"}});
        registerTdServer();
        Stored now = stored();
        if (c.usable) {
            std::string kiv = c.kiv;
            // Usable cases contain exactly one space, so find() succeeds. For "short key" it is at
            // 5, giving "short" and "key"; for " iv" it is at 0, giving an empty key.
            size_t space = kiv.find(' ');
            expectStored(now, {"new-apikey", kiv.substr(0, space), kiv.substr(space + 1), "new-apikey"}, c.kiv);
        } else {
            expectStored(now, oldValues, c.kiv);
        }
    }
}

TEST_F(RegistrationTest, StatusIsNotExaminedOnlyTheBody) {
    // This mode pairs an error status with a usable body, unlike "http500" above, which must
    // change nothing.
    sim().configure({{"register_mode", "http500_json"}});
    registerTdServer();
    EXPECT_EQ(stored().apikey, CloudSim::defaultApiKey);
}

TEST_F(RegistrationTest, UnreachableOrSilentCloudKeepsTheOldValues) {
    storeOld();
    sim().configure({{"register_mode", "no_answer"}});
    // Short limits keep the wait for a silent server to seconds; TearDown restores the saved ones.
    setHttpTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(1500)});
    registerTdServer();
    expectStored(stored(), oldValues, "no answer");

    // The old values are not planted again, since the check above has just shown them unchanged.
    makeCloudUnreachable();
    registerTdServer();
    expectStored(stored(), oldValues, "unreachable");
}

TEST_F(RegistrationTest, UntrustedCertificateIsRefused) {
    Settings next = settings();
    next.caFile.clear();  // the test CA is no longer trusted
    setSettings(next);
    registerTdServer();
    // SetUp left the state empty, so four empty strings mean that nothing was stored.
    expectStored(stored(), {}, "untrusted");
    // The connection fails before any request is sent, so the simulator has recorded none and the
    // Wi-Fi password would not have left the process.
    EXPECT_TRUE(sim().requests().empty());
}

// The check-in host lookup only reads names that need no name server.
class CheckinHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = settings();
        savedLogLevel = currentLogLevel;
        auto lock = lockStateExclusive();
        savedIp = coreState().api_server_ip;
        coreState().api_server_ip.clear();
    }
    void TearDown() override {
        setSettings(saved);
        currentLogLevel = savedLogLevel;
        auto lock = lockStateExclusive();
        coreState().api_server_ip = savedIp;
    }
    // Clears the address before each lookup, so a result left by an earlier one can't pass for the
    // new one. The exclusive lock is confined to its own block because setAIPServerIPv4() has to
    // store its result in the same state; the return value is copied while the shared lock is
    // still held.
    static std::string resolve(const std::string& host) {
        Settings next = settings();
        next.checkinHost = host;
        setSettings(next);
        {
            auto lock = lockStateExclusive();
            coreState().api_server_ip.clear();
        }
        setAIPServerIPv4();
        auto lock = lockStateShared();
        return coreState().api_server_ip;
    }
    Settings saved;
    int savedLogLevel = 4;
    std::string savedIp;
};

TEST_F(CheckinHostTest, KeepsTheLastIpv4Address) {
    EXPECT_EQ(resolve("localhost"), "127.0.0.1");
    EXPECT_EQ(resolve("127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(resolve("::ffff:127.0.0.3"), "127.0.0.3");  // an IPv4-mapped address counts as IPv4
    EXPECT_EQ(resolve("::1"), "");                        // IPv6 only: stays empty
}

TEST_F(CheckinHostTest, Ipv6OnlyNameLeavesItEmpty) {
    // Asks the system resolver for each address family separately, because what this name maps to
    // depends on the machine.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    bool hasIpv4 = getaddrinfo("ip6-localhost", nullptr, &hints, &found) == 0;
    if (found) freeaddrinfo(found);
    hints.ai_family = AF_INET6;
    bool hasIpv6 = getaddrinfo("ip6-localhost", nullptr, &hints, &found) == 0;
    if (found) freeaddrinfo(found);
    // Only a name with an IPv6 address and no IPv4 one can show the behaviour, so other machines
    // skip the test instead of failing it.
    if (hasIpv4 || !hasIpv6) GTEST_SKIP() << "ip6-localhost is not an IPv6-only name here";
    EXPECT_EQ(resolve("ip6-localhost"), "");
}

TEST_F(CheckinHostTest, FailureIsLoggedAndLeavesItEmpty) {
    // The message is looked for in captured stdout, so the level is raised first to keep it from
    // being filtered out.
    currentLogLevel = DEBUG;
    testing::internal::CaptureStdout();
    std::string ip = resolve("");
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ip, "");
    EXPECT_NE(trace.find("Failed to resolve"), std::string::npos) << trace;
}
}  // namespace
