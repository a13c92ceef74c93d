// The administrator login in-process: the hash check on every attempt and the throttle
// of failed attempts by client address.
#include "console/session.h"

#include "console/templates.h"
#include "core/config_files.h"
#include "core/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void setConfig(const std::string& key, const std::string& value) {
    auto lock = lockStateExclusive();
    coreState().config[key] = value;
}

// The shipped templates in a temporary working directory and an administrator "boss"
// with the password "pw-123"; the previous directory and configuration come back after.
class LoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        previous = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "tandrel-login-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::copy(fs::path(TANDREL_SOURCE_DIR) / "install" / "templates", dir / "templates", fs::copy_options::recursive);
        fs::current_path(dir);
        auto loaded = loadTemplates();
        ASSERT_TRUE(loaded) << loaded.error().message;
        passwordHash = hashPassword("pw-123");
        ASSERT_FALSE(passwordHash.empty());
    }
    static void TearDownTestSuite() {
        fs::current_path(previous);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void SetUp() override {
        auto lock = lockStateExclusive();
        savedConfig = coreState().config;
        coreState().config["admin_username"] = "boss";
        coreState().config["admin_password"] = passwordHash;
    }
    void TearDown() override {
        auto lock = lockStateExclusive();
        coreState().config = savedConfig;
    }

    // A login form posted from the address (each test uses addresses of its own, since
    // the throttle lives as long as the process).
    static HttpResponse post(const std::string& path, const std::string& address, const std::string& username,
                             const std::string& password) {
        HttpHeaders headers;
        headers.add("Content-Type", "application/x-www-form-urlencoded");
        auto request = makeHttpRequest("POST", path, headers, "username=" + username + "&password=" + password,
                                       address, 40000);
        EXPECT_TRUE(request.has_value());
        HttpResponse response;
        if (path == "/login") loginPage(*request, response);
        else EXPECT_FALSE(requireAdminOrLogin(*request, response));
        return response;
    }
    static bool hasSessionCookie(const HttpResponse& response) {
        for (const auto& value : response.headers.getAll("Set-Cookie"))
            if (value.starts_with("admin_auth=")) return true;
        return false;
    }

    static inline fs::path previous;
    static inline fs::path dir;
    static inline std::string passwordHash;
    decltype(coreState().config) savedConfig;
};

}  // namespace

TEST_F(LoginTest, EveryAttemptRunsThePasswordHash) {
    struct Case {
        const char* what;
        const char* address;
        const char* username;
        const char* password;
        std::string storedHash;  // empty: the one of the fixture
    };
    const Case cases[] = {
        {"wrong username", "192.0.2.11", "bossy", "pw-123", {}},
        {"wrong password", "192.0.2.12", "boss", "pw-124", {}},
        {"empty username", "192.0.2.13", "", "pw-123", {}},
        {"no stored hash", "192.0.2.14", "boss", "pw-123", "pw-123"},
    };
    for (const Case& c : cases) {
        if (!c.storedHash.empty()) setConfig("admin_password", c.storedHash);
        std::uint64_t before = loginPasswordChecks();
        HttpResponse response = post("/login", c.address, c.username, c.password);
        EXPECT_EQ(loginPasswordChecks(), before + 1) << c.what;
        EXPECT_EQ(response.status, 200) << c.what;
        EXPECT_NE(response.body.find("Invalid username or password"), std::string::npos) << c.what;
        EXPECT_FALSE(hasSessionCookie(response)) << c.what;
        setConfig("admin_password", passwordHash);
    }
    std::uint64_t before = loginPasswordChecks();
    HttpResponse accepted = post("/login", "192.0.2.15", "boss", "pw-123");
    EXPECT_EQ(loginPasswordChecks(), before + 1);
    EXPECT_EQ(accepted.status, 303);
    EXPECT_TRUE(hasSessionCookie(accepted));
}

TEST_F(LoginTest, FailuresSlowTheirOwnAddressDownOnly) {
    const std::string guesser = "198.51.100.21";
    EXPECT_EQ(post("/login", guesser, "boss", "guess").status, 200);

    // Too soon: refused at once, right password or not, without checking anything.
    std::uint64_t before = loginPasswordChecks();
    HttpResponse early = post("/login", guesser, "boss", "pw-123");
    EXPECT_EQ(early.status, 429);
    EXPECT_EQ(early.headers.get("Retry-After"), "1");
    EXPECT_NE(early.body.find("Too many failed logins; try again in 1 second"), std::string::npos) << early.body;
    EXPECT_FALSE(hasSessionCookie(early));
    HttpResponse gate = post("/reload", guesser, "boss", "pw-123");  // a login posted to a protected page
    EXPECT_EQ(gate.status, 429);
    EXPECT_EQ(loginPasswordChecks(), before);

    // Another address logs in meanwhile; an IPv6 one is taken by its /64.
    EXPECT_EQ(post("/login", "198.51.100.22", "boss", "pw-123").status, 303);
    EXPECT_EQ(post("/login", "2001:db8:1:2::5", "boss", "guess").status, 200);
    EXPECT_EQ(post("/login", "2001:db8:1:2::6", "boss", "pw-123").status, 429);
    EXPECT_EQ(post("/login", "2001:db8:1:3::6", "boss", "pw-123").status, 303);

    // After the wait the right password works, and the address starts afresh.
    std::this_thread::sleep_for(1100ms);
    HttpResponse later = post("/login", guesser, "boss", "pw-123");
    EXPECT_EQ(later.status, 303);
    EXPECT_TRUE(hasSessionCookie(later));
    EXPECT_EQ(post("/login", guesser, "boss", "guess").status, 200);
    EXPECT_EQ(post("/login", guesser, "boss", "guess").headers.get("Retry-After"), "1");
}

TEST(LoginThrottle, DelaysDoubleUpToTheCapAndAreForgotten) {
    LoginThrottle throttle;
    const auto start = LoginThrottle::Clock::now();
    auto now = start;
    // Each failure as soon as it is allowed: 1, 2, 4, 8, 16, then 30 s at most.
    for (int expected : {1, 2, 4, 8, 16, 30, 30}) {
        ASSERT_FALSE(throttle.admit("a", now).has_value());
        throttle.finish("a", false, now);
        EXPECT_EQ(throttle.admit("a", now), std::chrono::seconds(expected));
        // Refused attempts do not extend the wait.
        EXPECT_EQ(throttle.admit("a", now + std::chrono::seconds(expected) - 500ms), std::chrono::seconds(1));
        now += std::chrono::seconds(expected);
    }
    EXPECT_FALSE(throttle.admit("b", now).has_value());  // another address is not held up

    // One attempt at a time: a second one waits for the first.
    EXPECT_TRUE(throttle.admit("b", now).has_value());
    throttle.finish("b", true, now);
    EXPECT_EQ(throttle.size(), 1u);  // a success forgets the address

    // A success resets the doubling; so does a quiet period.
    ASSERT_FALSE(throttle.admit("a", now).has_value());
    throttle.finish("a", true, now);
    ASSERT_FALSE(throttle.admit("a", now).has_value());
    throttle.finish("a", false, now);
    EXPECT_EQ(throttle.admit("a", now), std::chrono::seconds(1));
    ASSERT_FALSE(throttle.admit("a", now + 1s).has_value());
    throttle.finish("a", false, now + 1s);
    EXPECT_EQ(throttle.admit("a", now + 1s), std::chrono::seconds(2));
    now += 1s + LoginThrottleLimits{}.quietPeriod;
    ASSERT_FALSE(throttle.admit("a", now).has_value());
    throttle.finish("a", false, now);
    EXPECT_EQ(throttle.admit("a", now), std::chrono::seconds(1));
}

TEST(LoginThrottle, TheTableStaysBounded) {
    LoginThrottle throttle({.maxAddresses = 3});
    auto now = LoginThrottle::Clock::now();
    for (int i = 0; i < 10; ++i) {
        std::string address = "203.0.113." + std::to_string(i);
        ASSERT_FALSE(throttle.admit(address, now).has_value()) << i;
        throttle.finish(address, false, now);
        EXPECT_LE(throttle.size(), 3u);
        now += 1ms;
    }
    // The newest failures are the ones kept.
    EXPECT_TRUE(throttle.admit("203.0.113.9", now).has_value());
    EXPECT_FALSE(throttle.admit("203.0.113.0", now).has_value());
}
