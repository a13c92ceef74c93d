// The app's directory: pages of extensions and users, the caller's own bindings,
// search-as-you-type, blocking users and unlisting extensions.
#pragma once

#include "api/api_reply.h"
#include "store/userextensions.h"

#include <string>
#include <vector>

// Page replies: `skip` and `page_num` members, 200 rows per extension page and 100
// per user page.
ApiReply httpMoreExtensionsResponse(const Json& request);
ApiReply httpMoreMyContactExtensionsResponse(const Json& request);
ApiReply httpMoreUsersResponse(const Json& request);

ApiReply httpTypeAheadContactsResponse(const std::string& q, const std::string& username);
ApiReply httpTypeAheadExtensionsResponse(const std::string& q, const std::string& username);
ApiReply httpBlockUserResponse(const Json& request);
ApiReply httpUnlistExtensionResponse(const Json& request);

// The user's first `limit` bindings from the database (username left empty); an empty
// list when the read fails.
std::vector<UserExtension> dbGetMyUserExtensions(const std::string& username, int limit);
// The extension numbers of the user's first `limit` bindings; empty when the read fails.
std::vector<std::string> dbGetUserExtensions(const std::string& username, int limit);
