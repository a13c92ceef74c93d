// Administrative requests: adding and editing users, binding extensions (created in the
// PBX when needed), deleting users and extensions, editing an extension. Each names the
// acting administrator, whose role must be "admin".
#pragma once

#include "api/api_reply.h"
#include "core/error.h"
#include "store/users.h"

#include <string>

// "admin_add_user": the new (or existing) user, or the error text of the status reply.
Result<User> httpAdminAddUser(const Json& request);
// "admin_edit_user": nothing, or the error text of the status reply.
Result<> httpAdminEditUser(const Json& request);
// "assign_or_add_extension": binds `exten` (a free number when empty) to `username`.
bool httpAddAssignExtenResponse(const std::string& admin, const std::string& exten, const std::string& username);

ApiReply httpDeleteUserResponse(const Json& request);
ApiReply httpAdminDeleteExtenResponse(const Json& request);
ApiReply httpAdminEditExtenResponse(const Json& request);
