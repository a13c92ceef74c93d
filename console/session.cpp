#include "console/session.h"

#include "console/page_common.h"
#include "console/templates.h"
#include "core/config_files.h"
#include "core/config_keys.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "net/client_ip.h"
#include "net/route_paths.h"
#include "net/routes.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>

namespace {

constexpr std::string_view invalidLogin = "Invalid username or password";

// Checked instead when no administrator hash is stored, so that case costs a hash too.
// A yescrypt hash (the method and cost hashPassword uses) of a random secret nobody kept.
constexpr std::string_view standInPasswordHash = "$y$j9T$uHj3rAzV/LV8Kv37$zJvDWJf4mu5XHF3BAtcbG0UhNpLcyNgXfua.2jqhgtA";

std::atomic<std::uint64_t> passwordChecks{0};

LoginThrottle& loginThrottle() {
    static LoginThrottle* throttle = new LoginThrottle;
    return *throttle;
}

std::mutex tokensMutex;
// Each valid session token with the form token its pages carry.
std::map<std::string, std::string> sessionTokens;

std::string newToken() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    return token;
}

// The admin_auth cookie: Path "/", HttpOnly, no expiry (it lasts for the browser session).
// Secure because the console is only served over TLS; SameSite=Lax so that another
// site's form cannot post to a console page with the administrator's session.
Cookie sessionCookie(const std::string& token) {
    Cookie cookie;
    cookie.name = "admin_auth";
    cookie.value = token;
    cookie.path = "/";
    cookie.httpOnly = true;
    cookie.secure = true;
    cookie.sameSite = "Lax";
    return cookie;
}

bool hasValidSession(const HttpRequest& request) {
    auto token = request.cookie("admin_auth");
    if (!token || token->empty()) return false;
    std::lock_guard lock(tokensMutex);
    return sessionTokens.contains(*token);
}

// Equal texts, in a time that says nothing about where they differ or how long they are.
bool sameText(const std::string& a, const std::string& b) {
    unsigned char digestA[EVP_MAX_MD_SIZE], digestB[EVP_MAX_MD_SIZE];
    unsigned int lengthA = 0, lengthB = 0;
    if (EVP_Digest(a.data(), a.size(), digestA, &lengthA, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(b.data(), b.size(), digestB, &lengthB, EVP_sha256(), nullptr) != 1 || lengthA != lengthB)
        return false;
    // Equal digests of unequal texts would need a SHA-256 collision.
    return CRYPTO_memcmp(digestA, digestB, lengthA) == 0;
}

// Hashes the candidate with the hash's own method, cost and salt and compares the results
// in constant time.
bool passwordMatchesHash(const std::string& candidate, const std::string& hash) {
    ++passwordChecks;
    return verifyPasswordHash(candidate, hash);
}

// Compares the posted credentials with the configured administrator. The password hash
// runs whatever the username: against the stored hash when the name is right, otherwise
// against a stand-in with the stored hash's method, cost and salt whose digest no
// password gives, so a wrong name takes as long as a wrong password.
bool credentialsMatch(const HttpRequest& request) {
    const std::string username = configValue(configkey::adminUsername);
    const std::string stored = configValue(configkey::adminPassword);
    const bool nameMatches = !username.empty() && sameText(request.postFormValue("username"), username);
    const bool storedIsHash = isPasswordHash(stored);
    std::string hash = std::string(standInPasswordHash);
    if (storedIsHash) {
        hash = stored;
        // Dots in place of the digest: no password hashes to exactly that.
        if (!nameMatches) std::fill(hash.begin() + static_cast<std::ptrdiff_t>(hash.rfind('$') + 1), hash.end(), '.');
    }
    const bool passwordMatches = passwordMatchesHash(request.postFormValue("password"), hash);
    return nameMatches && storedIsHash && passwordMatches;
}

// Issues a new session token with its form token and sets its cookie; false when no
// token could be made.
bool startSession(HttpResponse& response) {
    std::string token = newToken();
    std::string formToken = newToken();
    if (token.empty() || formToken.empty()) return false;
    {
        std::lock_guard lock(tokensMutex);
        sessionTokens.emplace(token, std::move(formToken));
    }
    setCookie(response, sessionCookie(token));
    return true;
}

bool isSafeMethod(const HttpRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

bool fromAnotherSite(const HttpRequest& request) { return equalsIgnoreCase(request.header("Sec-Fetch-Site"), "cross-site"); }

// Where a login at a gated route lands: the page itself, or the dashboard for a route
// that only acts (its own address would answer 405).
enum class Landing { OwnPath, Dashboard };

// Where the login form posts, and so where the browser lands afterwards. Always a path
// of this server, rendered here: the path the browser shows may name another host
// ("//evil.example/x" is a path to this server but a protocol-relative address in a form).
std::string loginAction(const HttpRequest& request, Landing landing) {
    if (landing == Landing::Dashboard) return "/";
    return localRedirectPath(request.rawPath.empty() ? request.path : request.rawPath);
}

void renderLogin(const HttpRequest& request, HttpResponse& response, const std::string& action,
                 const std::string& message, std::string_view failurePrefix, int status = 200) {
    OrderedJson record;
    record["Message"] = message;
    record["HideMenu"] = false;
    record["Action"] = action;
    renderPage(request, response, "login", templateData(record), failurePrefix, status);
}

enum class LoginOutcome { Accepted, Refused, Throttled };

// A posted login, throttled by client address; an accepted one has its session cookie set.
LoginOutcome attemptLogin(const HttpRequest& request, HttpResponse& response, const std::string& action) {
    const std::string key = loginThrottleKey(request);
    if (auto wait = loginThrottle().admit(key, LoginThrottle::Clock::now())) {
        Log(DEBUG, "admin login from", key, "refused without a check: retry in", wait->count(), "s");
        response.setHeader("Retry-After", std::to_string(wait->count()));
        renderLogin(request, response, action,
                    "Too many failed logins; try again in " + std::to_string(wait->count()) +
                        (wait->count() == 1 ? " second" : " seconds"),
                    {}, 429);
        return LoginOutcome::Throttled;
    }
    bool accepted = false;
    try {
        accepted = credentialsMatch(request) && startSession(response);
    } catch (...) {
        loginThrottle().finish(key, false, LoginThrottle::Clock::now());
        throw;
    }
    loginThrottle().finish(key, accepted, LoginThrottle::Clock::now());
    return accepted ? LoginOutcome::Accepted : LoginOutcome::Refused;
}

bool gate(const HttpRequest& request, HttpResponse& response, Landing landing) {
    if (hasValidSession(request)) return isSafeMethod(request) || checkFormToken(request, response);
    const std::string action = loginAction(request, landing);
    if (request.method == "POST") {
        if (fromAnotherSite(request)) {
            httpError(response, formTokenRefusal, 403);
            return false;
        }
        switch (attemptLogin(request, response, action)) {
            case LoginOutcome::Accepted:
                Log(DEBUG, "admin login accepted for", request.path);
                httpRedirect(response, action);
                break;
            case LoginOutcome::Refused:
                Log(DEBUG, "admin login refused for", request.path);
                renderLogin(request, response, action, std::string(invalidLogin), {});
                break;
            case LoginOutcome::Throttled: break;
        }
        return false;
    }
    renderLogin(request, response, action, {}, {});
    return false;
}

}  // namespace

bool requireAdminOrLogin(const HttpRequest& request, HttpResponse& response) {
    return gate(request, response, Landing::OwnPath);
}

bool requireAdminPost(const HttpRequest& request, HttpResponse& response, std::string_view wrongMethod) {
    return requirePost(request, response, wrongMethod) && gate(request, response, Landing::Dashboard);
}

bool hasAdminSession(const HttpRequest& request) { return hasValidSession(request); }

std::string formTokenFor(const HttpRequest& request) {
    auto token = request.cookie("admin_auth");
    if (!token || token->empty()) return {};
    std::lock_guard lock(tokensMutex);
    auto found = sessionTokens.find(*token);
    return found == sessionTokens.end() ? std::string() : found->second;
}

bool checkFormToken(const HttpRequest& request, HttpResponse& response) {
    const std::string expected = formTokenFor(request);
    std::string sent = request.postFormValue(formTokenField);
    if (sent.empty()) sent = request.header(formTokenHeader);
    if (!fromAnotherSite(request) && !expected.empty() && sameText(sent, expected)) return true;
    Log(DEBUG, "refused", request.method, request.path + ":", sent.empty() ? "no form token" : "wrong form token",
        fromAnotherSite(request) ? "(from another site)" : "");
    httpError(response, formTokenRefusal, 403);
    return false;
}

bool requirePost(const HttpRequest& request, HttpResponse& response, std::string_view wrongMethod) {
    if (request.method == "POST") return true;
    response.setHeader("Allow", "POST");
    httpError(response, wrongMethod, 405);
    return false;
}

std::string localRedirectPath(std::string_view rawPath) {
    const bool local = rawPath.starts_with("/") && !rawPath.starts_with("//") &&
                       std::none_of(rawPath.begin(), rawPath.end(), [](char c) {
                           return c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
                       });
    return local ? std::string(rawPath) : std::string(routepath::root);
}

void loginPage(const HttpRequest& request, HttpResponse& response) {
    const std::string action = routepath::login;
    if (request.method == "GET") {
        renderLogin(request, response, action, {}, templateRenderError);
    } else if (request.method == "POST") {
        if (fromAnotherSite(request)) return httpError(response, formTokenRefusal, 403);
        switch (attemptLogin(request, response, action)) {
            case LoginOutcome::Accepted:
                Log(DEBUG, "admin login accepted");
                httpRedirect(response, routepath::root);
                break;
            case LoginOutcome::Refused:
                Log(DEBUG, "admin login refused");
                renderLogin(request, response, action, std::string(invalidLogin), templateRenderError);
                break;
            case LoginOutcome::Throttled: break;
        }
    } else {
        httpError(response, "Method not allowed", 405);
    }
}

void logoutPage(const HttpRequest& request, HttpResponse& response) {
    if (!requirePost(request, response)) return;
    // Without a session there is nothing to end; with one, only its own pages may end it.
    if (hasValidSession(request)) {
        if (!checkFormToken(request, response)) return;
        std::lock_guard lock(tokensMutex);
        sessionTokens.erase(*request.cookie("admin_auth"));
    }
    Cookie expired = sessionCookie("");
    expired.maxAge = 0;
    setCookie(response, expired);
    httpRedirect(response, routepath::root);
}

void setFlash(HttpResponse& response, const std::string& message) {
    Cookie flash;
    flash.name = "flash";
    flash.value = queryEscape(message);
    flash.path = "/";
    setCookie(response, flash);
}

void registerSessionRoutes() {
    registerRoute(routepath::login, loginPage);
    registerRoute(routepath::logout, logoutPage);
}

std::uint64_t loginPasswordChecks() { return passwordChecks.load(); }

// ---- login throttle

bool LoginThrottle::stale(const Entry& entry, Clock::time_point now) const {
    return !entry.inProgress && now - entry.lastFailure >= limits_.quietPeriod;
}

// Forgets quiet addresses when the table is full, then, if it still is, the address whose
// last failure is oldest: a flood of new addresses pushes out old ones instead of growing
// the table.
void LoginThrottle::makeRoom(Clock::time_point now) {
    if (entries_.size() < limits_.maxAddresses) return;
    std::erase_if(entries_, [&](const auto& item) { return stale(item.second, now); });
    if (entries_.size() < limits_.maxAddresses) return;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (!it->second.inProgress && (oldest == entries_.end() || it->second.lastFailure < oldest->second.lastFailure))
            oldest = it;
    if (oldest != entries_.end()) entries_.erase(oldest);
}

std::optional<std::chrono::seconds> LoginThrottle::admit(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it != entries_.end() && stale(it->second, now)) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        makeRoom(now);
        entries_[address].inProgress = true;
        return std::nullopt;
    }
    Entry& entry = it->second;
    if (entry.inProgress || now < entry.nextAllowed) {
        auto wait = std::chrono::ceil<std::chrono::seconds>(entry.nextAllowed - now);
        return std::max(wait, std::chrono::seconds(1));
    }
    entry.inProgress = true;
    return std::nullopt;
}

void LoginThrottle::finish(const std::string& address, bool succeeded, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (succeeded) {
        if (it != entries_.end()) entries_.erase(it);
        return;
    }
    if (it == entries_.end()) {  // pushed out meanwhile: the failure still counts
        makeRoom(now);
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& entry = it->second;
    entry.inProgress = false;
    ++entry.failures;
    entry.lastFailure = now;
    // Doubling stops well before the shift could overflow; the cap applies long before.
    std::chrono::seconds delay = limits_.firstDelay * (1 << std::min(entry.failures - 1, 20));
    entry.nextAllowed = now + std::min(delay, limits_.maxDelay);
}

std::size_t LoginThrottle::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string loginThrottleKey(const HttpRequest& request) {
    auto address = getIP(request);
    std::string text = address ? *address : request.remoteAddress;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        std::fill(bytes + 8, bytes + 16, 0);
        char prefix[INET6_ADDRSTRLEN];
        if (::inet_ntop(AF_INET6, bytes, prefix, sizeof prefix)) return std::string(prefix) + "/64";
    }
    return text;
}
