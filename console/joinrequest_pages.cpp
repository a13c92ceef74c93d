/*
 * Lists join requests for the administrator and changes them by id: two JSON routes approve or
 * deny, one form route writes the status alone and another deletes the row. The JSON routes share
 * one front, which checks session, method, form token and body, hands the id to its action and
 * turns the Result into a reply. Approval goes from the stored request to a user, an extension, a
 * report to the cloud service and last the stored status, in that order.
 */
#include "console/joinrequest_pages.h"

#include "cloud/relay.h"
#include "console/page_common.h"
#include "console/session.h"
#include "console/templates.h"
#include "core/config_keys.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"
#include "net/route_paths.h"
#include "onboarding/assignment.h"
#include "onboarding/joinrequests.h"
#include "onboarding/onboarding_routes.h"
#include "store/joinrequests.h"
#include "store/userextensions.h"
#include "store/users.h"

#include <optional>

namespace {

OrderedJson templateRow(const JoinRequest& r) {
    OrderedJson row = OrderedJson::object();
    row["Id"] = r.Id;
    row["Hostname"] = r.Hostname;
    row["Email"] = r.Email;
    row["Username"] = r.Username;
    row["Name"] = r.Name;
    row["Created"] = r.Created;
    row["CreatedHuman"] = r.CreatedHuman;
    row["Status"] = r.Status;
    row["Autojoin"] = r.Autojoin;
    row["Roleid"] = r.Roleid;
    row["Phonenumber"] = r.Phonenumber;
    return row;
}

// Undecodable and Missing both end in a 400, but with different texts, so the caller can tell a
// malformed body from an absent id.
enum class BodyId { Found, Undecodable, Missing };

// The "id" of a JSON body, its key matched without regard to case (the last such
// member wins). A body that is not an object, or an id that is not a text, cannot be
// decoded; null counts as absent.
std::pair<BodyId, std::string> idFromBody(const std::string& body) {
    std::optional<OrderedJson> parsed = parseOrderedJson(body);
    if (!parsed) return {BodyId::Undecodable, {}};
    // Tested before is_object, since null is no object and would otherwise be reported as
    // undecodable.
    if (parsed->is_null()) return {BodyId::Missing, {}};
    if (!parsed->is_object()) return {BodyId::Undecodable, {}};
    std::string id;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        // Null members are skipped rather than clearing an earlier id: {"id":"a","ID":"b"} yields
        // "b", while {"id":"a","ID":null} keeps "a".
        if (!equalsIgnoreCase(it.key(), "id") || it.value().is_null()) continue;
        if (!it.value().is_string()) return {BodyId::Undecodable, {}};
        id = it.value().get<std::string>();
    }
    // An id given as an empty string is treated like an absent one.
    return {id.empty() ? BodyId::Missing : BodyId::Found, id};
}

// The shared front of /join-approve and /join-deny: session, method, body; then the
// action, whose failure is answered 500 with `failure`.
void runIdAction(const HttpRequest& request, HttpResponse& response, Result<> (*action)(const std::string&),
                 std::string_view failure) {
    // The session comes first, so a caller without one gets 401 whatever the method or body.
    if (!hasAdminSession(request)) return httpError(response, "Unauthorized", 401);
    if (request.method != "POST") return httpError(response, "Method not allowed", 405);
    if (!checkFormToken(request, response)) return;
    auto [outcome, id] = idFromBody(request.body);
    if (outcome == BodyId::Undecodable) return httpError(response, "Invalid request body", 400);
    if (outcome == BodyId::Missing) return httpError(response, "Missing ID", 400);
    if (auto done = action(id); !done) {
        // The action's own error text goes to the log only; the browser sees just the fixed text.
        logRed(std::string(failure) + ": " + done.error().message);
        return httpError(response, failure, 500);
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "success";
    httpJson(response, encodeJsonLine(reply));
}

}  // namespace

void joinRequestsPage(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminOrLogin(request, response)) return;
    const std::int64_t page = listPageNumber(request);
    const std::string search(trimAsciiSpace(request.query.get("search")));
    // Page 3 skips (3 - 1) * 10 = 20 rows. listPageNumber returns at least 1 and caps the page, so
    // the offset is neither negative nor overflowing.
    auto rows = dbListJoinRequests({.search = search, .offset = (page - 1) * listPageSize, .limit = listPageSize});
    if (!rows) return httpError(response, rows.error().message, 500);

    OrderedJson joinRequests = OrderedJson::array();
    for (const JoinRequest& row : *rows) joinRequests.push_back(templateRow(row));
    OrderedJson record = {{"JoinRequests", std::move(joinRequests)}, {"Users", OrderedJson::array()}};
    addPaging(record, page, rows->size());
    record["Search"] = search;
    // Template failures are worded as renderTemplate words them.
    renderPage(request, response, "joinrequests", templateData(record), {});
}

Result<> approveJoinRequest(const std::string& id) {
    Log(DEBUG, "approveJoinRequest", id);
    auto stored = dbGetJoinRequestById(id);
    if (!stored) return std::unexpected(stored.error());
    // The outer result tells of a failed lookup, the inner value whether a row exists; both must
    // be tested before the double dereference below.
    if (!*stored) return fail("join request not found");
    const JoinRequest& joinRequest = **stored;

    // Requests recorded by a join or a check-in carry no role: their user gets the one
    // the join itself gives, rather than none (which no role range knows).
    const std::string roleid = joinRequest.Roleid.empty() ? std::string(joiningUserRole) : joinRequest.Roleid;
    std::optional<User> user;
    // A user already there is reused and keeps its role, since roleid only goes into createUser.
    // Without a match, an empty username creates nobody and the approval ends in the failure
    // below.
    if (auto found = findUser(joinRequest.Username)) user = found->user;
    else if (!joinRequest.Username.empty())
        user = createUser("", "", joinRequest.Name, joinRequest.Username, joinRequest.Email, roleid, "", "", "").user;
    if (!user) return fail("failed to create user");

    dbUpdateUsername(joinRequest.Email, joinRequest.Username);
    // Creation is tried only when the user has no extension, so approving again adds no second
    // one. Its failure is logged but does not stop the approval.
    if (getUserExtensions(*user).empty() && !createUserExtensionForUser(*user))
        Log(DEBUG, "approveJoinRequest: no extension for", user->Username);

    // The report comes before the local status. If it fails, the stored status is still unchanged
    // and the request can be approved again, with the user made by the first attempt looked up
    // instead of created anew.
    if (auto reported = callNodeAPI("UPDATE_JOINREQUEST_STATUS", joinRequest.Hostname, joinRequest.Username,
                                    joinRequest.Id, configValue(configkey::apikey), "APPROVED");
        !reported)
        return reported;
    return dbUpdateJoinRequestStatus(joinRequest.Username, joinRequestApproved);
}

Result<> denyJoinRequest(const std::string& id) {
    Log(DEBUG, "denyJoinRequest", id);
    // Goes by id, so other requests of the same user keep their status, whereas approval writes
    // its status by username.
    return dbUpdateJoinRequestStatusById(id, joinRequestDenied);
}

void handleApproveJoinRequest(const HttpRequest& request, HttpResponse& response) {
    runIdAction(request, response, approveJoinRequest, "Failed to approve");
}

void handleDenyJoinRequest(const HttpRequest& request, HttpResponse& response) {
    runIdAction(request, response, denyJoinRequest, "Failed to deny");
}

void approveOrDenyJoinRequestHandler(const HttpRequest& request, HttpResponse& response) {
    // Here the method is checked before the session, so a GET without a session gets 405, not the
    // 401 of runIdAction.
    if (request.method != "POST") return httpError(response, "Method Not Allowed", 405);
    if (!hasAdminSession(request)) return httpError(response, "Unauthorized", 401);
    if (!checkFormToken(request, response)) return;
    if (!request.formError.empty()) return httpError(response, "Invalid form data", 400);
    const std::string id = request.formValue("id");
    const std::string action = request.formValue("action");
    // Letting only these two actions through is what allows the choice below to take everything
    // other than JOIN_APPROVED as a denial.
    if (id.empty() || (action != "JOIN_APPROVED" && action != "JOIN_DENIED"))
        return httpError(response, "Missing or invalid parameters", 400);
    auto updated = dbUpdateJoinRequestStatusById(id, action == "JOIN_APPROVED" ? joinRequestApproved : joinRequestDenied);
    if (!updated) return httpError(response, "Database update error: " + updated.error().message, 500);
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = "Success";
}

void deleteJoin(const HttpRequest& request, HttpResponse& response) {
    if (!requireAdminPost(request, response)) return;
    const std::string id = request.formValue("id");
    if (id.empty()) return httpError(response, "Missing ID", 400);
    if (auto removed = dbRemoveJoinRequestById(id); !removed)
        return httpError(response, "DB error: " + removed.error().message, 500);
    setFlash(response, "Request deleted.");
    httpRedirect(response, routepath::joinRequests);
}

void registerJoinRequestPages() {
    registerWithOnboardingLimit({
        {routepath::joinApprove, handleApproveJoinRequest},
        {routepath::joinDeny, handleDenyJoinRequest},
        {routepath::joinRequests, joinRequestsPage},
        {routepath::deleteJoin, deleteJoin},
        {routepath::joinAction, approveOrDenyJoinRequestHandler},
    });
}
