#include "api/directory.h"

// Not built yet.
ApiReply httpMoreExtensionsResponse(const Json&) { return apiStatus(500); }
ApiReply httpMoreMyContactExtensionsResponse(const Json&) { return apiStatus(500); }
ApiReply httpMoreUsersResponse(const Json&) { return apiStatus(500); }
ApiReply httpTypeAheadContactsResponse(const std::string&, const std::string&) { return apiStatus(500); }
ApiReply httpTypeAheadExtensionsResponse(const std::string&, const std::string&) { return apiStatus(500); }
ApiReply httpBlockUserResponse(const Json&) { return apiStatus(500); }
ApiReply httpUnlistExtensionResponse(const Json&) { return apiStatus(500); }
std::vector<UserExtension> dbGetMyUserExtensions(const std::string&, int) { return {}; }
std::vector<std::string> dbGetUserExtensions(const std::string&, int) { return {}; }
