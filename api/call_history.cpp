#include "api/call_history.h"

// Not built yet.
ApiReply httpCDRResponse(const std::string&, const std::string&, const std::string&, long long) { return apiStatus(500); }
ApiReply httpCDRAllResponse(const std::string&, const std::string&, long long) { return apiStatus(500); }
ApiReply httpCDRRecentsResponse(const std::string&, const std::string&) { return apiStatus(500); }
ApiReply httpCDRMissedResponse(const std::string&, const std::string&) { return apiStatus(500); }
