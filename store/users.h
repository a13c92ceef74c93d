// The users table (in memory and in the database).
#pragma once

#include <string>
#include <vector>

// Usernames of the users whose role is exactly `roleid`, in table order.
// Takes the state lock shared; call without holding it.
std::vector<std::string> usernamesWithRole(const std::string& roleid);

// Whether `username` is the Username of a user in the table.
// Takes the state lock shared; call without holding it.
bool isKnownUsername(const std::string& username);
