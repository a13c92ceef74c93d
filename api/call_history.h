// The app's call list, read from the PBX's call-detail table for the extensions bound
// to the user: the full history in pages, the last seven days, or this week's
// unanswered calls.
#pragma once

#include "api/api_reply.h"

#include <string>

// "CDR_MORE": `g` "RECENTS" or "MISSED" chooses those views, anything else the full
// history at `pagenum`. `q` is accepted and has no effect.
ApiReply httpCDRResponse(const std::string& username, const std::string& q, const std::string& g, long long pagenum);

ApiReply httpCDRAllResponse(const std::string& username, const std::string& q, long long pagenum);
ApiReply httpCDRRecentsResponse(const std::string& username, const std::string& q);
ApiReply httpCDRMissedResponse(const std::string& username, const std::string& q);
