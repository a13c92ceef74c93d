#include "api/account.h"

#include "core/config_keys.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/uuid.h"
#include "store/db.h"
#include "store/sql_trace.h"
#include "store/users.h"

#include <optional>

using sqltrace::execTraced;
using sqltrace::queryTraced;

namespace {

// The profile columns an app reads, in the User record's field order.
constexpr const char* profileSql =
    "SELECT username, email, name, roleid, status, sessionid, missed, misseduniqueid, unreadmessages, homepageurl, ver "
    "FROM users WHERE username = ?";

// Nothing when a column is NULL or a count is not a number: the row cannot be read.
std::optional<User> profileFromRow(const DbRow& row) {
    auto texts = sqltrace::readTextColumns(row, 11, "users");
    auto status = row.integer(4), missed = row.integer(6), unread = row.integer(8);
    if (!texts || !status || !missed || !unread) return std::nullopt;
    const std::vector<std::string>& t = *texts;
    User user;
    user.Username = t[0];
    user.Email = t[1];
    user.Name = t[2];
    user.Roleid = t[3];
    user.Status = *status;
    user.Sessionid = t[5];
    user.Missed = *missed;
    user.Misseduniqueid = t[7];
    user.Unreadmessages = *unread;
    user.Homepageurl = t[9];
    user.Ver = t[10];
    return user;
}

const char* counterResetSql(bool missed, bool unread) {
    if (missed && unread) return "UPDATE users SET missed = 0, unreadmessages = 0 WHERE username = ?";
    if (missed) return "UPDATE users SET missed = 0 WHERE username = ?";
    if (unread) return "UPDATE users SET unreadmessages = 0 WHERE username = ?";
    return nullptr;
}

// Every "$token" in the pattern replaced by the token.
std::string withToken(std::string pattern, const std::string& token) {
    static constexpr std::string_view placeholder = "$token";
    for (size_t at = pattern.find(placeholder); at != std::string::npos;
         at = pattern.find(placeholder, at + token.size()))
        pattern.replace(at, placeholder.size(), token);
    return pattern;
}

}  // namespace

ApiReply httpGetMyUserResponse(const Json& request) {
    auto username = jsonTextMember(request, "username");
    if (!username) return apiStatus(500);
    auto resetMissed = jsonBoolMember(request, "reset_missed");
    if (!resetMissed) return apiStatus(501);
    auto resetUnread = jsonBoolMember(request, "reset_unreadmessages");
    if (!resetUnread) return apiStatus(502);

    if (const char* reset = counterResetSql(*resetMissed, *resetUnread)) {
        if (!execTraced(reset, {*username})) return apiStatus(504);
    }
    auto rows = queryTraced(profileSql, {*username});
    if (!rows) return apiStatus(500);
    if (rows->empty()) {
        Log(DEBUG, "httpGetMyUserResponse: no such user");
        return apiStatus(404);
    }
    std::optional<User> user = profileFromRow(rows->front());
    if (!user) return apiStatus(500);
    return apiData(OrderedJson(*user));
}

ApiReply httpGetMyAPITokenResponse(const Json& request) {
    auto username = jsonTextMember(request, "username");
    if (!username) return apiError(500, "username missing or invalid");
    // The users table has no token columns (nothing issues API tokens), so against the
    // schema this system creates the read fails and the reply is "query scan error".
    auto rows = queryTraced("SELECT apitoken, apitokenexpire FROM users WHERE username = ?", {*username});
    if (!rows) return apiError(500, "query scan error");
    if (rows->empty()) return apiError(404, "user not found");
    auto texts = sqltrace::readTextColumns(rows->front(), 2, "users");
    if (!texts) return apiError(500, "query scan error");
    Json data = {{"apitoken", (*texts)[0]}, {"apitokencreated", (*texts)[1]}};
    return apiData(apiTable(data));
}

ApiReply httpGetMyHomePageUrlResponse(const std::string& username, const std::string& ipaddress) {
    if (!dbGetUser(username)) {
        Log(DEBUG, "httpGetMyHomePageUrlResponse: no such user");
        return apiStatus(500);
    }
    std::string base = configValue(configkey::aiaUrl);
    if (base.empty()) base = settings().aiaDefaultUrl;
    std::string tokenPattern = configValue(configkey::aiaUseToken);
    if (tokenPattern.empty()) return apiData(base);

    std::optional<std::string> token = newUuidV4();
    if (!token) return apiStatus(503);
    if (!execTraced("DELETE FROM aiatokens WHERE username = ? AND ipaddress = ?", {username, ipaddress}))
        return apiStatus(502);
    if (!execTraced("INSERT INTO aiatokens (token, username, ipaddress) VALUES (?, ?, ?)", {*token, username, ipaddress}))
        return apiStatus(503);
    Log(DEBUG, "httpGetMyHomePageUrlResponse: token issued");
    return apiData(base + withToken(tokenPattern, *token));
}

ApiReply httpAuthenticateAIATokenResponse(const std::string& token, const std::string& ipaddress) {
    auto rows = queryTraced("SELECT username FROM aiatokens WHERE token = ? AND ipaddress = ?", {token, ipaddress});
    if (!rows) return apiStatus(500);
    if (rows->empty()) {
        Log(DEBUG, "httpAuthenticateAIATokenResponse: no such token for this address");
        return apiStatus(404);
    }
    auto username = sqltrace::readTextColumns(rows->front(), 1, "aiatokens");
    if (!username) return apiStatus(500);
    auto deleted = execTraced("DELETE FROM aiatokens WHERE token = ?", {token});
    if (!deleted) return apiStatus(500);
    if (*deleted == 0) Log(DEBUG, "httpAuthenticateAIATokenResponse: the token was gone already");
    return apiData((*username)[0]);
}
