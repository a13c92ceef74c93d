// Which extension a user gets: reuse of an idle extension this server created in the
// user's role range, else the walk through the range, else a new number created in
// the PBX. Assignments run one at a time, so two users never get the same new number.
#pragma once

#include "store/extensions.h"
#include "store/userextensions.h"
#include "store/users.h"

#include <optional>
#include <string>
#include <utility>

// The role's range from `extension_range`: (first, last), or (100, 10000) when the
// entry is missing or its first two comma-separated parts are not plain integers.
std::pair<long long, long long> getExtentionRangeByRole(const std::string& roleid);

// The first extension in table order marked "td", within the role's range and bound
// to nobody.
std::optional<Extension> findReuseExtensionByRole(const std::string& roleid);
// The first extension marked "td" and bound to nobody, whatever its number.
std::optional<Extension> findReuseExtension();

// The role-based assignment: reuse, walk, or create the first missing number.
std::optional<UserExtension> createUserExtensionForUser(const User& user);
// Binds the number, creating it in the PBX first when the directory lacks it. No range
// check; a number already bound to someone else is bound to this user as well.
std::optional<UserExtension> createUserExtensionIfNeeded(const User& user, const std::string& number);
// Appends the binding without looking for an existing one and stores it.
void assignExtension(const Extension& extension, const std::string& username);
