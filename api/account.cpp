/*
 * Answers account requests by checking the input, calling the user and token stores and turning
 * each outcome into a reply status. The lookups have two layers: a failed read gives a 500, while
 * a read that finds nothing gives a 404. Home page tokens are stored with a user name and an
 * address, and redeeming one looks it up by token and address, deletes it and returns the user
 * name.
 */
#include "api/account.h"

#include "core/config_keys.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/uuid.h"
#include "store/aiatokens.h"
#include "store/users.h"

#include <optional>

namespace {

// Every "$token" in the pattern replaced by the token.
std::string withToken(std::string pattern, const std::string& token) {
    static constexpr std::string_view placeholder = "$token";
    // The search resumes behind the inserted token, so text that came from the token is not
    // searched again and the loop ends.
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
    // Each flag has its own status, so the caller can tell which one was missing or not a boolean.
    if (!resetMissed) return apiStatus(501);
    auto resetUnread = jsonBoolMember(request, "reset_unreadmessages");
    if (!resetUnread) return apiStatus(502);

    // The reset runs before the profile is read, so the reply is built from the row after the
    // reset.
    if (!dbResetUserCounters(*username, {.missed = *resetMissed, .unreadMessages = *resetUnread}))
        return apiStatus(504);
    auto user = dbGetUserProfile(*username);
    if (!user) return apiStatus(500);
    if (!*user) {
        Log(DEBUG, "httpGetMyUserResponse: no such user");
        return apiStatus(404);
    }
    return apiData(OrderedJson(**user));
}

ApiReply httpGetMyAPITokenResponse(const Json& request) {
    auto username = jsonTextMember(request, "username");
    if (!username) return apiError(500, "username missing or invalid");
    // The users table has no token columns (nothing issues API tokens), so against the
    // schema this system creates the read fails and the reply is "query scan error".
    auto token = dbGetUserApiToken(*username);
    if (!token) return apiError(500, "query scan error");
    if (!*token) return apiError(404, "user not found");
    Json data = {{"apitoken", (*token)->token}, {"apitokencreated", (*token)->expires}};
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
    // Without a token pattern the plain address is the whole answer, and no token is created or
    // deleted.
    if (tokenPattern.empty()) return apiData(base);

    std::optional<std::string> token = newUuidV4();
    if (!token) return apiStatus(503);
    // The new token is made first, so a failure there leaves the earlier tokens in place. Deleting
    // before inserting clears this user's earlier tokens for the address without touching the new
    // one.
    if (!dbDeleteAiaTokens(username, ipaddress)) return apiStatus(502);
    if (!dbInsertAiaToken(*token, username, ipaddress)) return apiStatus(503);
    Log(DEBUG, "httpGetMyHomePageUrlResponse: token issued");
    return apiData(base + withToken(tokenPattern, *token));
}

ApiReply httpAuthenticateAIATokenResponse(const std::string& token, const std::string& ipaddress) {
    auto username = dbFindAiaTokenUser(token, ipaddress);
    if (!username) return apiStatus(500);
    if (!*username) {
        Log(DEBUG, "httpAuthenticateAIATokenResponse: no such token for this address");
        return apiStatus(404);
    }
    auto deleted = dbDeleteAiaToken(token);
    // If the deletion fails the user name is withheld, because the token would still be stored and
    // could be redeemed again.
    if (!deleted) return apiStatus(500);
    if (*deleted == 0) Log(DEBUG, "httpAuthenticateAIATokenResponse: the token was gone already");
    return apiData(**username);
}
