/*
 * Serves creation, lookup and removal of join requests straight from the database table. Each
 * handler first checks the peer, then enables CORS, parses the body and checks its members, and
 * hands over to a function that does the database work and returns an inner result object. That
 * object's "statusCode" carries the outcome back, and the handlers use it differently: creation
 * leaves it inside "data" under HTTP 200, lookup turns it into the HTTP status and drops it from
 * the body, and removal does both, keeping it in "data" as well.
 */
#include "onboarding/joinrequest_endpoints.h"

#include "core/log.h"
#include "net/routes.h"
#include "onboarding/joinrequest_peers.h"
#include "store/joinrequests.h"

namespace {

constexpr std::string_view kInvalidJson = "Invalid JSON format";

// The connection's own peer must be one TANDREL_JOINREQUEST_PEERS admits; a refused
// one is answered 403 with an empty body.
bool admitPeer(const HttpRequest& request, HttpResponse& response) {
    if (peerAdmitted(joinRequestPeers(), request.remoteAddress)) return true;
    Log(DEBUG, request.path, ": peer not admitted:", request.remoteAddress);
    response.status = 403;
    return false;
}

// The record's Status and the HTTP status are separate: creation sends Status 1 or -1 under HTTP
// 200, while a refused removal sends Status -1 under HTTP 400 or 500.
void writeJoinResponse(HttpResponse& response, const JoinResponse& reply, int httpStatus) {
    httpJson(response, encodeJsonLine(OrderedJson(reply)), httpStatus);
}

// Status -1 with the message and no data.
JoinResponse refusal(std::string message) { return {.Status = -1, .Msg = std::move(message), .Data = std::nullopt}; }

// A failed inner result: its keys in ascending order.
OrderedJson failedResult(const std::string& error) {
    // "data" is written as an explicit null, so a failed creation has the same "count" and "data"
    // keys as a successful one, plus "error".
    OrderedJson inner = OrderedJson::object();
    inner["count"] = 0;
    inner["data"] = nullptr;
    inner["error"] = error;
    inner["statusCode"] = 500;
    return inner;
}

// A required member: a non-empty JSON string.
std::optional<std::string> requiredText(const Json& object, const char* key) {
    auto value = jsonTextMember(object, key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

// The JSON library finds this function by its name and argument types when writeJoinResponse
// converts the record, so its signature must stay as it is.
void to_json(OrderedJson& json, const JoinResponse& response) {
    json = OrderedJson::object();
    json["status"] = response.Status;
    if (!response.Msg.empty()) json["msg"] = response.Msg;
    if (response.Data) json["data"] = *response.Data;
}

// Expects a body whose "id", "username" and "hostname" newJoinRequestDb has already checked. A
// member that is missing or not text reads as empty here, which in that flow can happen only to
// "email" and "name".
OrderedJson httpNewJoinRequestDbResponse(const Json& body) {
    JoinRequest request;
    request.Id = jsonTextMember(body, "id").value_or("");
    request.Hostname = jsonTextMember(body, "hostname").value_or("");
    request.Email = jsonTextMember(body, "email").value_or("");
    request.Username = jsonTextMember(body, "username").value_or("");
    request.Name = jsonTextMember(body, "name").value_or("");
    request.Created = rfc3339Now();
    // These values are fixed here and not read from the body, so a caller cannot pick its own
    // status, auto-join flag or role.
    request.Status = joinRequestWaiting;
    request.Autojoin = 0;
    request.Roleid = "customer";
    if (auto stored = dbUpsertJoinRequest(request); !stored) {
        logRed("newJoinRequestDb: " + stored.error().message);
        return failedResult("Failed to create/update join request");
    }
    // Read back by id: several requests may share a username and hostname, and the
    // reply describes the one just written.
    auto readBack = dbGetJoinRequestById(request.Id);
    // Two layers are tested: the outer one fails when the query fails, the inner one is empty when
    // no row has the id. Both answer 500, but only the first has an error text to log.
    if (!readBack || !*readBack) {
        if (!readBack) logRed("newJoinRequestDb: " + readBack.error().message);
        return failedResult("Failed to retrieve join request after upsert");
    }
    OrderedJson inner = OrderedJson::object();
    inner["count"] = 1;
    inner["data"] = **readBack;
    inner["statusCode"] = 202;
    return inner;
}

void newJoinRequestDb(const HttpRequest& request, HttpResponse& response) {
    if (!admitPeer(request, response)) return;
    enableCors(response);
    Log(DEBUG, "newJoinRequestDb");
    std::optional<Json> body = parseJson(request.body);
    if (!body || !body->is_object())
        return writeJoinResponse(response, refusal(std::string(kInvalidJson)), 200);
    // The checks stop at the first failure, so an empty object is told only about 'id'. An empty
    // string counts as missing.
    for (auto [key, message] : {std::pair{"id", "Missing 'id'"}, std::pair{"username", "Missing 'username'"},
                                std::pair{"hostname", "Missing 'str_hostname'"}})
        if (!requiredText(*body, key)) return writeJoinResponse(response, refusal(message), 200);
    // The loop above has shown that the member is present, so it can be dereferenced without
    // another test.
    std::string username = *jsonTextMember(*body, "username");
    // Status 1 says that the body was accepted; whether the row was stored is told by the inner
    // statusCode, 202 or 500.
    writeJoinResponse(response,
                      {.Status = 1, .Msg = "User " + username + " processed", .Data = httpNewJoinRequestDbResponse(*body)},
                      200);
}

OrderedJson httpGetRequestToJoinResponse(const std::string& username, const std::string& hostname) {
    OrderedJson inner = OrderedJson::object();
    auto found = findRequestToJoinDb(username, hostname);
    if (!found) {
        logRed("getRequestToJoinDb: " + found.error().message);
        inner["error"] = "Database error";
        inner["statusCode"] = 500;
        return inner;
    }
    // No match is a normal answer, not an error: it gives count 0, no "data" key and statusCode
    // 200.
    inner["count"] = *found ? 1 : 0;
    if (*found) inner["data"] = **found;
    inner["statusCode"] = 200;
    return inner;
}

void getRequestToJoinDb(const HttpRequest& request, HttpResponse& response) {
    if (!admitPeer(request, response)) return;
    enableCors(response);
    Log(DEBUG, "getRequestToJoinDb");
    std::optional<Json> body = parseJson(request.body);
    if (!body || !body->is_object()) return httpError(response, kInvalidJson, 400);
    auto username = requiredText(*body, "username");
    if (!username) return httpError(response, "Missing 'username'", 400);
    auto hostname = requiredText(*body, "hostname");
    if (!hostname) return httpError(response, "Missing 'hostname'", 400);
    OrderedJson inner = httpGetRequestToJoinResponse(*username, *hostname);
    // The code must be read before it is erased. A match thus goes out as HTTP 200 with only
    // "count" and "data" in the body.
    int status = inner["statusCode"].get<int>();
    inner.erase("statusCode");
    httpJson(response, encodeJsonLine(inner), status);
}

OrderedJson removeJoinRequestDbResponse(const std::string& id) {
    OrderedJson inner = OrderedJson::object();
    if (auto removed = dbRemoveJoinRequestById(id); !removed) {
        logRed("handelerRemoveJoinRequest: " + removed.error().message);
        inner["error"] = "Failed to remove join request";
        inner["statusCode"] = 500;
        return inner;
    }
    inner["statusCode"] = 200;
    return inner;
}

void handelerRemoveJoinRequest(const HttpRequest& request, HttpResponse& response) {
    if (!admitPeer(request, response)) return;
    enableCors(response);
    Log(DEBUG, "handelerRemoveJoinRequest");
    std::optional<Json> body = parseJson(request.body);
    if (!body || !body->is_object())
        return writeJoinResponse(response, refusal(std::string(kInvalidJson)), 500);
    if (!body->contains("id")) return writeJoinResponse(response, refusal("Missing 'id' key"), 400);
    std::string id = jsonTextMember(*body, "id").value_or("");
    OrderedJson inner = removeJoinRequestDbResponse(id);
    // Status and message are taken out before inner is moved into the reply. Removing id "7" gives
    // Status 200 and "ID 7 processed"; a database failure gives 500 and the inner error text.
    int status = inner["statusCode"].get<int>();
    std::string message = inner.contains("error") ? inner["error"].get<std::string>() : "ID " + id + " processed";
    writeJoinResponse(response, {.Status = status, .Msg = message, .Data = std::move(inner)}, status);
}
