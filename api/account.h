// The caller's own account: profile with counter resets, API token, and the home page
// address with its one-time token and the redemption of that token.
#pragma once

#include "api/api_reply.h"

#include <string>

// "GET_MYUSER": members `username` (text), `reset_missed`, `reset_unreadmessages`
// (booleans), all required.
ApiReply httpGetMyUserResponse(const Json& request);
// "GET_MY_API_TOKEN": member `username`.
ApiReply httpGetMyAPITokenResponse(const Json& request);
// "GET_MYHOMEPAGEURL": the home page address, with a fresh token when configured.
ApiReply httpGetMyHomePageUrlResponse(const std::string& username, const std::string& ipaddress);
// "AUTHENTICATE_MYAIATOKEN": redeems a home page token once, from its own address.
ApiReply httpAuthenticateAIATokenResponse(const std::string& token, const std::string& ipaddress);
