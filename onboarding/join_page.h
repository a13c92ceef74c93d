// "/join": an app asks, with an encrypted request, to become a client of this server
// and gets back the SIP accounts its user may register with.
#pragma once

#include "core/json.h"
#include "net/http.h"
#include "onboarding/joinrequests.h"

// The route handler: decrypts the request and answers the join's reply object with
// HTTP 200; an unusable request (no "data", no decryption, no object of type "join"
// with a string "username") gets HTTP 200 and an empty body.
void joinPage(const HttpRequest& request, HttpResponse& response);

// The join: records the request, then answers {"statusCode":502} for an unknown user
// without auto-join (the administrators are notified), {"statusCode":501} when the
// user cannot be made, or 200 with "roleid" and, unless the user has no account and
// auto-join is off, "data" = the SIP accounts.
OrderedJson httpJoinResponse(const JoinProfile& profile, bool autoJoin);

// {"statusCode":200,"data":[...],"roleid":R}, the reply of a join and a check-in.
OrderedJson sipAccountsReply(const User& user);
