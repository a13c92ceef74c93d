// The app's directory: pages of extensions and users, search-as-you-type, blocking
// users and unlisting extensions.
#pragma once

#include "api/api_reply.h"
#include "core/error.h"

#include <optional>
#include <string>

// Page replies: `skip` and `page_num` members, 200 rows per extension page and 100
// per user page.
ApiReply httpMoreExtensionsResponse(const Json& request);
ApiReply httpMoreMyContactExtensionsResponse(const Json& request);
ApiReply httpMoreUsersResponse(const Json& request);

// The same pages cut from a snapshot of all their rows, as the reply's text; nothing
// when there is no snapshot yet or the statement must answer (a negative skip, a
// missing user name), in which case the handlers above are the answer.
std::optional<std::string> encodedMoreExtensionsPage(const Json& request);
std::optional<std::string> encodedMoreMyContactExtensionsPage(const Json& request);
// Starts the thread that takes a new snapshot whenever the directory changed.
void startDirectorySnapshots();
// Takes a new snapshot now; on failure the one in hand stays.
Result<> rebuildDirectorySnapshot();
// Forgets the snapshot, so that the pages come from the statements again.
void dropDirectorySnapshot();

ApiReply httpTypeAheadContactsResponse(const std::string& q, const std::string& username);
ApiReply httpTypeAheadExtensionsResponse(const std::string& q, const std::string& username);
ApiReply httpBlockUserResponse(const Json& request);
ApiReply httpUnlistExtensionResponse(const Json& request);

