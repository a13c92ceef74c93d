#include "api/admin.h"

// Not built yet.
Result<User> httpAdminAddUser(const Json&) { return fail("not built yet"); }
Result<> httpAdminEditUser(const Json&) { return fail("not built yet"); }
bool httpAddAssignExtenResponse(const std::string&, const std::string&, const std::string&) { return false; }
ApiReply httpDeleteUserResponse(const Json&) { return apiStatus(500); }
ApiReply httpAdminDeleteExtenResponse(const Json&) { return apiStatus(500); }
ApiReply httpAdminEditExtenResponse(const Json&) { return apiStatus(500); }
