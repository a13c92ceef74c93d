// The plain JSON endpoints through which a party outside this system creates, reads
// and removes join requests: /new-joinrequest, /get-joinrequest, /remove-joinrequest.
// They carry no login; TANDREL_JOINREQUEST_PEERS (onboarding/joinrequest_peers.h)
// limits who may call them, and a refused peer gets HTTP 403 with an empty body.
#pragma once

#include "core/json.h"
#include "net/http.h"

#include <optional>
#include <string>

// The reply record of /new-joinrequest and /remove-joinrequest: "status", "msg" (left
// out when empty), "data" (left out when absent).
struct JoinResponse {
    int Status = 0;
    std::string Msg;
    std::optional<OrderedJson> Data;
};
void to_json(OrderedJson& json, const JoinResponse& response);

void newJoinRequestDb(const HttpRequest& request, HttpResponse& response);
void getRequestToJoinDb(const HttpRequest& request, HttpResponse& response);
void handelerRemoveJoinRequest(const HttpRequest& request, HttpResponse& response);

// The inner result objects, for a request already read.
OrderedJson httpNewJoinRequestDbResponse(const Json& request);
OrderedJson httpGetRequestToJoinResponse(const std::string& username, const std::string& hostname);
OrderedJson removeJoinRequestDbResponse(const std::string& id);
