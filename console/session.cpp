#include "console/session.h"

#include "console/templates.h"
#include "core/config_files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/routes.h"
#include "core/state.h"

#include <openssl/rand.h>

#include <mutex>
#include <set>

namespace {

constexpr std::string_view invalidLogin = "Invalid username or password";

std::mutex tokensMutex;
std::set<std::string> sessionTokens;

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
Cookie sessionCookie(const std::string& token) {
    Cookie cookie;
    cookie.name = "admin_auth";
    cookie.value = token;
    cookie.path = "/";
    cookie.httpOnly = true;
    return cookie;
}

bool hasValidSession(const HttpRequest& request) {
    auto token = request.cookie("admin_auth");
    if (!token || token->empty()) return false;
    std::lock_guard lock(tokensMutex);
    return sessionTokens.contains(*token);
}

// Compares the posted credentials with the configured administrator; the password
// is checked against its stored hash.
bool credentialsMatch(const HttpRequest& request) {
    std::string username = configValue("admin_username");
    return !username.empty() && request.postFormValue("username") == username &&
           verifyAdminPassword(request.postFormValue("password"));
}

// Issues a new session token and sets its cookie; false when no token could be made.
bool startSession(HttpResponse& response) {
    std::string token = newToken();
    if (token.empty()) return false;
    {
        std::lock_guard lock(tokensMutex);
        sessionTokens.insert(token);
    }
    setCookie(response, sessionCookie(token));
    return true;
}

void renderLogin(HttpResponse& response, const std::string& message, std::string_view failurePrefix) {
    kainjow::mustache::data data;
    if (!message.empty()) {
        OrderedJson record;
        record["Message"] = message;
        record["HideMenu"] = false;
        data = templateData(record);
    }
    auto page = renderTemplate("login", data);
    if (!page) {
        std::string error = page.error().message;
        // renderTemplate already words its own failures; pages that render themselves
        // report execution failures with their own prefix.
        if (!failurePrefix.empty() && error.starts_with("Template execution error: "))
            error = std::string(failurePrefix) + error.substr(std::string_view("Template execution error: ").size());
        httpError(response, error, 500);
        return;
    }
    httpHtml(response, *page);
}

}  // namespace

bool requireAdminOrLogin(const HttpRequest& request, HttpResponse& response) {
    if (hasValidSession(request)) return true;
    if (request.method == "POST") {
        if (credentialsMatch(request) && startSession(response)) {
            Log(DEBUG, "admin login accepted for", request.path);
            httpRedirect(response, request.rawPath.empty() ? request.path : request.rawPath);
        } else {
            Log(DEBUG, "admin login refused for", request.path);
            renderLogin(response, std::string(invalidLogin), {});
        }
        return false;
    }
    renderLogin(response, {}, {});
    return false;
}

void loginPage(const HttpRequest& request, HttpResponse& response) {
    if (request.method == "GET") {
        renderLogin(response, {}, "Template render error: ");
    } else if (request.method == "POST") {
        if (credentialsMatch(request) && startSession(response)) {
            Log(DEBUG, "admin login accepted");
            httpRedirect(response, "/");
        } else {
            Log(DEBUG, "admin login refused");
            renderLogin(response, std::string(invalidLogin), "Template render error: ");
        }
    } else {
        httpError(response, "Method not allowed", 405);
    }
}

void logoutPage(const HttpRequest& request, HttpResponse& response) {
    if (auto token = request.cookie("admin_auth")) {
        std::lock_guard lock(tokensMutex);
        sessionTokens.erase(*token);
    }
    Cookie expired = sessionCookie("");
    expired.maxAge = 0;
    setCookie(response, expired);
    httpRedirect(response, "/");
}

void setFlash(HttpResponse& response, const std::string& message) {
    Cookie flash;
    flash.name = "flash";
    flash.value = queryEscape(message);
    flash.path = "/";
    setCookie(response, flash);
}

void registerSessionRoutes() {
    registerRoute("/login", loginPage);
    registerRoute("/logout", logoutPage);
}
