// Console pages in the real binary: a suite's server (see tests/api/api_fixture.h) with
// an administrator, a logged-in session, and form bodies as browsers send them.
#pragma once

#include "net/http.h"
#include "tests/api/api_fixture.h"
#include "tests/support/https_client.h"

#include <gtest/gtest.h>

#include <regex>

#include <string>
#include <utility>
#include <vector>

namespace console_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts with a comma because it is added after existing members of a JSON object. startServer
// puts a suite's own members behind it, so those must start with a comma too.
inline constexpr const char* adminMembers = R"(,"admin_username":"boss","admin_password":"pw-123")";

// One part of a multipart/form-data body; a file part when fileName is set.
struct FormPart {
    FormPart(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
    FormPart(std::string name, std::string value, std::string fileName, std::string contentType)
        : name(std::move(name)), value(std::move(value)), fileName(std::move(fileName)),
          contentType(std::move(contentType)) {}

    std::string name;
    std::string value;
    // Whether this is set decides the kind of part, not whether it is empty: a set but empty name
    // still makes a file part. Without it, contentType is not sent.
    std::optional<std::string> fileName;
    std::string contentType = "application/octet-stream";
};

// The Content-Type header carries this text as it stands, and multipartBody adds two more dashes
// in front of it on each delimiter line. No part may contain a delimiter, as values are copied in
// unchecked.
inline const std::string multipartBoundary = "----tandrel-test-boundary-7MA4YWxk";

// Each part is a delimiter line, its headers, an empty line and the value. The last delimiter ends
// in two extra dashes, and an empty list gives that closing line alone.
inline std::string multipartBody(const std::vector<FormPart>& parts) {
    std::string body;
    for (const FormPart& part : parts) {
        body += "--" + multipartBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.fileName) body += "; filename=\"" + *part.fileName + "\"\r\nContent-Type: " + part.contentType;
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    return body + "--" + multipartBoundary + "--\r\n";
}

// Names and values are escaped one by one, so a & or = inside a value cannot split a field. The
// fields a=1 and b=2 give "a=1&b=2".
inline std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += "&";
        body += queryEscape(name) + "=" + queryEscape(value);
    }
    return body;
}

// A reply may set several cookies, so all of them are searched. "admin_auth=abc; Path=/" gives
// "admin_auth=abc", ready to send back as a Cookie header. Without such a cookie the result is
// empty.
inline std::string sessionCookieOf(const HttpsResult& reply) {
    auto [begin, end] = reply.headers.equal_range("set-cookie");
    for (auto it = begin; it != end; ++it)
        if (it->second.starts_with("admin_auth=")) return it->second.substr(0, it->second.find(';'));
    return {};
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The form token a console page carries for its session (empty when it has none).
inline std::string formTokenOf(const std::string& page) {
    static const std::regex meta(R"re(<meta name="form-token" content="([0-9a-f]*)">)re");
    std::smatch token;
    return std::regex_search(page, token, meta) ? token[1].str() : std::string();
}

// A signed-in administrator: the "admin_auth=..." cookie and the token its forms carry.
struct ConsoleSession {
    std::string cookie;
    std::string formToken;
    int loginStatus = 0;
};

// The password goes into the form body unescaped, so it must not hold characters such as & or +.
// The form token is read from the start page with the new cookie. After a failed login both stay
// empty, and loginStatus tells why.
inline ConsoleSession consoleLogin(unsigned short port, const std::string& password = "pw-123") {
    ConsoleSession session;
    auto login = httpsRequest("localhost", port, "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "username=boss&password=" + password);
    session.loginStatus = login.status;
    session.cookie = sessionCookieOf(login);
    if (!session.cookie.empty())
        session.formToken = formTokenOf(httpsRequest("localhost", port, "GET", "/", {{"Cookie", session.cookie}}).body);
    return session;
}

// The suite's server and a session on it; tests call get/post/postMultipart.
class ConsoleTest : public ::testing::Test {
protected:
    // Meant for a suite's setup, before the first request. The login needs the port, so it comes
    // after the start, and a failed login is noted in server.failure with its status.
    static void startServer(SuiteServer& server, ApiServerOptions options) {
        options.configMembers = adminMembers + options.configMembers;
        server.start(options);
        if (!server.ready()) return;
        session() = consoleLogin(server->port());
        if (session().cookie.empty()) server.failure = "login failed: " + std::to_string(session().loginStatus);
    }
    // A function-local static, so the session is shared by the whole process and outlives the
    // fixture object of each test. The next startServer call replaces it.
    static ConsoleSession& session() {
        static ConsoleSession value;
        return value;
    }
    static const std::string& cookie() { return session().cookie; }

    virtual SuiteServer& server() = 0;

    HttpsResult request(const std::string& method, const std::string& target, Headers headers = {},
                        const std::string& body = {}) {
        // The headers are a copy, so adding the session's cookie leaves the caller's list alone.
        headers.emplace_back("Cookie", cookie());
        return httpsRequest("localhost", server()->port(), method, target, headers, body);
    }
    HttpsResult get(const std::string& target) { return request("GET", target); }
    // Forms as the console's pages send them, with the session's form token.
    HttpsResult post(const std::string& target, std::vector<std::pair<std::string, std::string>> fields) {
        // Added after the caller's fields, so a test lists only the fields it is about.
        fields.emplace_back("form_token", session().formToken);
        return request("POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, formEncode(fields));
    }
    HttpsResult postMultipart(const std::string& target, std::vector<FormPart> parts) {
        // Without a file name the token is a plain field, even when other parts are files.
        parts.emplace_back("form_token", session().formToken);
        return request("POST", target, {{"Content-Type", "multipart/form-data; boundary=" + multipartBoundary}},
                       multipartBody(parts));
    }
};

}  // namespace console_test
