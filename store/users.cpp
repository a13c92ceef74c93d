#include "store/users.h"

// Filled in with the users table.
std::vector<std::string> usernamesWithRole(const std::string&) { return {}; }
bool isKnownUsername(const std::string&) { return false; }
