/*
 * Answers the cloud's check-in and check-out calls. Each page compares the caller with the
 * check-in host, parses the body for three texts and passes them to its response function, whose
 * JSON becomes the answer. A check-in goes through recording, user lookup or creation, and
 * binding, in that order; a check-out works on the group alone. A refused request returns early
 * and leaves the body unset.
 */
#include "onboarding/checkin.h"

#include "core/json_members.h"
#include "core/log.h"
#include "core/state.h"
#include "net/client_ip.h"
#include "net/routes.h"
#include "onboarding/join_page.h"
#include "store/userextensions.h"

namespace {

// Whether the connection comes from the cloud's check-in host. An empty api_server_ip
// (the host did not resolve) admits no one.
bool fromCheckinHost(const HttpRequest& request, std::string_view page) {
    std::string caller = getIPAddress(request);
    std::string expected;
    {
        // The address is copied under the lock, so the comparison and the logging run without it.
        auto lock = lockStateShared();
        expected = coreState().api_server_ip;
    }
    if (!expected.empty() && caller == expected) return true;
    Log(DEBUG, page, ": caller", caller, "expected", expected.empty() ? "(none)" : expected, "access denied");
    return false;
}

// The body's required texts "username", "exten_num", "groupid", or nothing.
std::optional<std::array<std::string, 3>> checkinKeys(const std::optional<Json>& body) {
    if (!body || !body->is_object()) return std::nullopt;
    return jsonTextMembers(*body, {"username", "exten_num", "groupid"});
}

}  // namespace

OrderedJson httpCheckInResponse(const JoinProfile& profile, const std::string& extension, const std::string& groupid) {
    Log(DEBUG, "httpCheckInResponse:", profile.username, "extension", extension, "group", groupid);
    // Recorded before the user is looked up, so a check-in that ends in 501 leaves its record too.
    recordJoinRequest(profile);
    std::optional<User> user = findOrCreateJoiningUser(profile);
    if (!user) {
        OrderedJson reply = OrderedJson::object();
        reply["statusCode"] = 501;
        return reply;
    }
    // A failed binding is only logged; the caller still gets the user's SIP accounts.
    if (!replaceUserExtensionNotIngroup(user->Username, extension, groupid))
        Log(DEBUG, "httpCheckInResponse: no binding for", user->Username, extension);
    return sipAccountsReply(*user);
}

OrderedJson httpCheckOutResponse(const std::string& groupid) {
    Log(DEBUG, "httpCheckOutResponse: group", groupid);
    // A failed removal is logged and the reply stays 200, so the status does not tell the caller
    // whether bindings were removed.
    if (auto removed = removeAllUserExtensionsInGroup(groupid); !removed)
        Log(DEBUG, "httpCheckOutResponse:", removed.error().message);
    OrderedJson reply = OrderedJson::object();
    reply["statusCode"] = 200;
    return reply;
}

void checkinPage(const HttpRequest& request, HttpResponse& response) {
    if (!fromCheckinHost(request, "checkinPage")) return;
    enableCors(response);
    std::optional<Json> body = parseJson(request.body);
    auto keys = checkinKeys(body);
    if (!keys) {
        Log(DEBUG, "checkinPage: not an object with \"username\", \"exten_num\" and \"groupid\" texts");
        return;
    }
    const auto& [username, extension, groupid] = *keys;
    // The body can be dereferenced here because checkinKeys returns texts only for a parsed
    // object. Unlike the check-out, this page does not test the three texts for being empty.
    httpJson(response, encodeJsonLine(httpCheckInResponse(joinProfileFrom(*body), extension, groupid)));
}

void checkoutPage(const HttpRequest& request, HttpResponse& response) {
    if (!fromCheckinHost(request, "checkoutPage")) return;
    enableCors(response);
    auto keys = checkinKeys(parseJson(request.body));
    // Only the group is used afterwards, but all three texts must be filled, so a body with an
    // empty user name or extension removes nothing.
    if (!keys || (*keys)[0].empty() || (*keys)[1].empty() || (*keys)[2].empty()) {
        Log(DEBUG, "checkoutPage: \"username\", \"exten_num\" and \"groupid\" must be non-empty texts");
        return;
    }
    httpJson(response, encodeJsonLine(httpCheckOutResponse((*keys)[2])));
}
