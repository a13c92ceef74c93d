// The administrator's session: the gate in front of every protected console page,
// the login and logout pages, and the flash cookie.
#pragma once

#include "net/http.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// True when the request carries a valid session and, unless it is a GET or HEAD, the
// session's form token. When false, the request has been answered (login page, the
// redirect after a login posted to this path, or 403 for a missing or wrong token).
bool requireAdminOrLogin(const HttpRequest& request, HttpResponse& response);
// The gate of routes that only act (delete, reload, ...): anything but POST is answered
// 405 before the gate runs, so a link, an image or a prefetch never acts.
bool requireAdminPost(const HttpRequest& request, HttpResponse& response,
                      std::string_view wrongMethod = "Method not allowed");
// True when the request carries a valid session; answers nothing (for routes that
// refuse a missing session with 401 instead of offering the login).
bool hasAdminSession(const HttpRequest& request);

// Every change the console makes is a POST carrying the session's form token: a random
// value issued with the session and held by its pages (a hidden field "form_token" in
// every form, and <meta name="form-token"> for the pages' scripts, which send it as
// X-Form-Token). Another site can make the browser send the session cookie, but cannot
// read the token. A request the browser marks "Sec-Fetch-Site: cross-site" is refused
// even with it.
inline constexpr std::string_view formTokenField = "form_token";
inline constexpr std::string_view formTokenHeader = "X-Form-Token";
inline constexpr std::string_view formTokenRefusal =
    "Forbidden: this form is out of date or came from another site; reload the page";
// The form token of the request's session, empty when it has none.
std::string formTokenFor(const HttpRequest& request);
// True when the request carries its session's form token and does not come from another
// site; otherwise answers 403 with formTokenRefusal.
bool checkFormToken(const HttpRequest& request, HttpResponse& response);
// Answers 405 with `wrongMethod` (and Allow: POST) unless the request is a POST.
bool requirePost(const HttpRequest& request, HttpResponse& response,
                 std::string_view wrongMethod = "Method not allowed");

// Where a login may send the browser afterwards: a path of this server (one "/" at the
// start, no "\", no control bytes or blanks, which browsers drop or read as "/"),
// else "/".
std::string localRedirectPath(std::string_view rawPath);

void loginPage(const HttpRequest& request, HttpResponse& response);
void logoutPage(const HttpRequest& request, HttpResponse& response);

// Sets the flash cookie (query-escaped message, Path "/").
void setFlash(HttpResponse& response, const std::string& message);

// Registers /login and /logout.
void registerSessionRoutes();

// How many login attempts have run the password hash check: a wrong username runs it as
// a right one does (against a stand-in hash of the same cost), so the two cannot be told
// apart by their time. For tests.
std::uint64_t loginPasswordChecks();

// Slows down guessing: after a failed login an address must wait before its next attempt,
// 1 s after the first failure and twice as long after each further one, up to 30 s. An
// attempt arriving earlier is refused at once without checking anything, so it neither
// holds a worker nor extends the wait; a success or a quiet period forgets the address.
// One attempt per address runs at a time. The administrator is never shut out for longer
// than the longest delay, and only on the address the failures came from.
struct LoginThrottleLimits {
    std::chrono::seconds firstDelay{1};
    std::chrono::seconds maxDelay{30};         // the longest an address ever waits
    std::chrono::seconds quietPeriod{15 * 60};  // no failure for this long: start afresh
    std::size_t maxAddresses = 10000;           // bounds the table (a few hundred kB)
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit LoginThrottle(LoginThrottleLimits limits = {}) : limits_(limits) {}

    // Nothing when the address may try now (its attempt is then in progress until
    // finish); otherwise how long it must wait, in whole seconds, at least one.
    std::optional<std::chrono::seconds> admit(const std::string& address, Clock::time_point now);
    // Ends the attempt admit let through.
    void finish(const std::string& address, bool succeeded, Clock::time_point now);
    std::size_t size() const;

private:
    struct Entry {
        int failures = 0;
        Clock::time_point lastFailure{};
        Clock::time_point nextAllowed{};
        bool inProgress = false;
    };
    bool stale(const Entry& entry, Clock::time_point now) const;
    void makeRoom(Clock::time_point now);

    LoginThrottleLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The throttle's key for a request: the client address (X-Forwarded-For only from a
// trusted proxy), an IPv6 address cut to its /64, which one subscriber usually holds whole.
std::string loginThrottleKey(const HttpRequest& request);
