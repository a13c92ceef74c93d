/*
 * Turns an encrypted join body into a reply listing the user's SIP accounts. joinPage decrypts and
 * checks the body, builds the profile and settles the auto-join choice; httpJoinResponse then
 * records the request, finds or creates the user and picks the reply. Recording comes before the
 * lookup, so a join that ends in 501 or 502 has still passed through recordJoinRequest. Those
 * codes travel in the JSON, not as the HTTP status.
 */
#include "onboarding/join_page.h"

#include "cloud/client_request.h"
#include "cloud/relay.h"
#include "core/config_keys.h"
#include "core/log.h"
#include "core/state.h"
#include "net/routes.h"
#include "onboarding/assignment.h"
#include "store/userextensions.h"

namespace {

// Reply objects are tables: their keys are inserted here in ascending order.
OrderedJson statusOnly(int statusCode) {
    OrderedJson reply = OrderedJson::object();
    reply["statusCode"] = statusCode;
    return reply;
}

OrderedJson roleOnly(const User& user) {
    OrderedJson reply = OrderedJson::object();
    reply["roleid"] = user.Roleid;
    reply["statusCode"] = 200;
    return reply;
}

// The join's request object, or nothing when the body is unusable (traced).
std::optional<Json> decryptJoinRequest(const std::string& body) {
    std::optional<Json> envelope = parseJson(body);
    std::optional<std::string> data = envelope ? jsonTextMember(*envelope, "data") : std::nullopt;
    if (!data) {
        Log(DEBUG, "joinPage: no \"data\" text in the body");
        return std::nullopt;
    }
    Result<std::string> plaintext = decryptClientRequest(*data);
    if (!plaintext) {
        Log(DEBUG, "joinPage: decryption failed:", plaintext.error().message);
        return std::nullopt;
    }
    std::optional<Json> request = parseJson(*plaintext);
    // A missing "type" is refused here too, because an empty optional never equals "join".
    if (!request || !request->is_object() || jsonTextMember(*request, "type") != "join") {
        Log(DEBUG, "joinPage: not a join request object");
        return std::nullopt;
    }
    // Only the presence of the text is checked: an empty username passes, and
    // findOrCreateJoiningUser makes no user for it.
    if (!jsonTextMember(*request, "username")) {
        Log(DEBUG, "joinPage: no \"username\" text");
        return std::nullopt;
    }
    return request;
}

}  // namespace

OrderedJson sipAccountsReply(const User& user) {
    OrderedJson accounts = OrderedJson::array();
    for (const StringTable& account : getUserExtensions(user)) accounts.push_back(OrderedJson(account));
    OrderedJson reply = OrderedJson::object();
    reply["data"] = std::move(accounts);
    reply["roleid"] = user.Roleid;
    reply["statusCode"] = 200;
    return reply;
}

OrderedJson httpJoinResponse(const JoinProfile& profile, bool autoJoin) {
    Log(DEBUG, "httpJoinResponse:", profile.username, "auto-join", autoJoin);
    recordJoinRequest(profile);

    std::optional<User> user;
    if (auto found = findUser(profile.username)) {
        user = found->user;
    } else if (!autoJoin) {
        pushNotifiyAdmins("Join Request", "Request to join from " + profile.email);
        return statusOnly(502);
    } else {
        user = findOrCreateJoiningUser(profile);
        if (!user) return statusOnly(501);
    }

    // Existing accounts are returned whatever autoJoin says; the flag matters below only for a
    // user who has none.
    if (!getUserExtensions(*user).empty()) return sipAccountsReply(*user);
    if (!autoJoin) return roleOnly(*user);
    // A failure here does not end the join: sipAccountsReply reads the accounts afresh, so the
    // reply holds whatever exists by then, possibly an empty array.
    if (!createUserExtensionForUser(*user)) Log(DEBUG, "httpJoinResponse: no extension for", user->Username);
    return sipAccountsReply(*user);
}

void joinPage(const HttpRequest& request, HttpResponse& response) {
    enableCors(response);
    std::optional<Json> join = decryptJoinRequest(request.body);
    if (!join) return;
    JoinProfile profile = joinProfileFrom(*join);
    // The request's own "auto_join" wins over the configuration. Without a boolean there, only the
    // exact setting "yes" turns it on.
    bool autoJoin = jsonBoolMember(*join, "auto_join").value_or(configValue(configkey::autoJoin) == "yes");
    httpJson(response, encodeJsonLine(httpJoinResponse(profile, autoJoin)));
}
