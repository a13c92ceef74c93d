// The administration of join requests in the console: the list page, the full
// approval (user, extension, report to the cloud service), the denial, the plain
// status change and the deletion. Every route sits behind the admin session.
#pragma once

#include "core/error.h"
#include "net/http.h"

#include <string>

// Puts the pages below on the route table, with the onboarding routes' body limit.
void registerJoinRequestPages();

// "/joinrequests": page "joinrequests", 10 rows a page, searched by username.
void joinRequestsPage(const HttpRequest& request, HttpResponse& response);
// "/join-approve" and "/join-deny" (POST, JSON body {"id": ...}): {"status":"success"}.
void handleApproveJoinRequest(const HttpRequest& request, HttpResponse& response);
void handleDenyJoinRequest(const HttpRequest& request, HttpResponse& response);
// "/join/action" (POST form "id", "action" JOIN_APPROVED or JOIN_DENIED): the stored
// status only.
void approveOrDenyJoinRequestHandler(const HttpRequest& request, HttpResponse& response);
// "/deletejoin" (form "id"): removes the row and redirects to the list.
void deleteJoin(const HttpRequest& request, HttpResponse& response);

// Creates the user when missing (with the request's role), gives it an extension when
// it has none, reports the approval to the cloud service and sets status 2 on every
// request of the user. Not atomic: what was made before a failure stays.
Result<> approveJoinRequest(const std::string& id);
// Sets status -1 on the request with that id.
Result<> denyJoinRequest(const std::string& id);
