// "/checkin" and "/checkout": the cloud service binds a user to an extension within a
// group, and ends a group's bindings again. Only the cloud's check-in host may call
// them: the connection's own peer address must equal api_server_ip (forwarding
// headers never count). Refused callers and unusable bodies get HTTP 200 and an
// empty body; nothing changes.
#pragma once

#include "core/json.h"
#include "net/http.h"
#include "onboarding/joinrequests.h"

#include <string>

void checkinPage(const HttpRequest& request, HttpResponse& response);
void checkoutPage(const HttpRequest& request, HttpResponse& response);

// Records the check-in, creates the user when missing ({"statusCode":501} when that
// fails), binds the extension within the group and answers the user's SIP accounts.
OrderedJson httpCheckInResponse(const JoinProfile& profile, const std::string& extension, const std::string& groupid);
// Removes every binding of the group, unregistering its extensions at the PBX.
OrderedJson httpCheckOutResponse(const std::string& groupid);
