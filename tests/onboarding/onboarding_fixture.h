// Helpers of the onboarding end-to-end tests: encrypted joins, plain JSON posts from a
// chosen local address, the console login, and what the stand-ins received.
#pragma once

#include "tests/api/api_fixture.h"

#include <regex>

namespace onboarding_test {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers jsonHeaders = {{"Content-Type", "application/json"}};
const Headers formHeaders = {{"Content-Type", "application/x-www-form-urlencoded"}};

// The console's administrator, for configMembers.
inline constexpr const char* adminConfig = R"(,"admin_username":"boss","admin_password":"pw-123")";

// A join as an app sends it: the request object encrypted into the envelope.
inline HttpsResult postJoin(ApiServer& api, const Json& request) {
    return httpsRequest("127.0.0.1", api.port(), "POST", "/join", jsonHeaders, apiEnvelope(request.dump()));
}

// A POST of the body as it stands, from the given local address of the loopback network.
inline HttpsResult postFrom(ApiServer& api, const std::string& local, const std::string& path,
                            const std::string& body, const Headers& headers = jsonHeaders) {
    return httpsRequestFrom(local, "127.0.0.1", api.port(), "POST", path, headers, body);
}

// The reply body parsed; null when it is not JSON.
inline Json bodyJson(const HttpsResult& result) { return Json::parse(result.body, nullptr, false); }

// The cloud requests of one action, as parsed bodies.
inline std::vector<Json> cloudRequests(ApiServer& api, const std::string& action) {
    std::vector<Json> found;
    for (const CloudRequest& request : api.cloud().requests()) {
        Json body = Json::parse(request.body, nullptr, false);
        if (body.is_object() && body.value("action", "") == action) found.push_back(body);
    }
    return found;
}

// One line of the query's output without its line feed.
inline std::string queryValue(ApiServer& api, const std::string& select) {
    std::string value = api.query(select);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

inline bool isUuidText(const std::string& text) {
    return std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// pjsip.auth.conf with an authentication section per number (password "pw" + number).
inline std::string authFile(std::initializer_list<const char*> numbers) {
    std::string text;
    for (const char* n : numbers)
        text += "[" + std::string(n) + "-auth]\ntype=auth\nauth_type=userpass\nusername=" + n + "\npassword=pw" + n +
                "\n\n";
    return text;
}

inline std::string seedUser(const std::string& username, const std::string& role, const std::string& email) {
    return "INSERT INTO users (username, email, name, roleid, status) VALUES ('" + username + "', '" + email +
           "', '', '" + role + "', 1);";
}
inline std::string seedBinding(const std::string& username, const std::string& exten, const std::string& group = "") {
    return "INSERT INTO userextensions (username, extension, groupid) VALUES ('" + username + "', '" + exten + "', '" +
           group + "');";
}

}  // namespace onboarding_test
