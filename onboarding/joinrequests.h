// The in-memory join-request list: the requests loaded at start-up plus those the
// join and the check-in recorded since. Only the join and the check-in read it; the
// administration pages and the plain JSON endpoints work on the table alone.
//
// The list is guarded by the state lock; the functions here take it themselves.
#pragma once

#include "store/joinrequests.h"
#include "store/users.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Replaces the list with every row of the table; a failure is only traced and leaves
// the list empty.
void dbLoadJoinRequests();

// The profile an app or the cloud service sends with a join or a check-in.
struct JoinProfile {
    std::string username;
    std::string name;
    std::string firstname;
    std::string lastname;
    std::string phonenumber;
    std::string email;
    std::string photo;
    std::string homepageurl;
};

// Reads the profile's texts from a request object; a missing member or one of another
// JSON kind reads as empty.
JoinProfile joinProfileFrom(const Json& request);

// Records a join or a check-in: the user's entry (first match by username) gets
// Created = now in the list and in its row; a user without one gets a new entry
// (fresh id, this server's hostname, status 0) in the list and the table. A failed
// table write is traced only.
void recordJoinRequest(const JoinProfile& profile);

// The role of users made by a join or a check-in.
inline constexpr std::string_view joiningUserRole = "default";

// The user of that name, created with role "default" and the profile when missing.
// Nothing when no user can be made: an empty username names no one.
std::optional<User> findOrCreateJoiningUser(const JoinProfile& profile);
