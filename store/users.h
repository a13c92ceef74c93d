// The users: the User record, the in-memory table `users`, the operations that keep
// it in step with the `users` database table, and the input checks on user names,
// e-mail addresses and extension numbers.
//
// The table is guarded by the state lock (core/state.h). Every function here takes
// the lock itself and never holds it across database or WebSocket I/O: call them
// without holding it. Look-ups hand out copies.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct User {
    std::string Username;
    std::string Email;
    std::string Apitoken;         // memory only
    std::string Apitokencreated;  // memory only
    std::string Name;
    std::string Firstname;
    std::string Lastname;
    std::string Phonenumber;
    std::string Photo;
    int64_t Status = 0;
    std::string Sessionid;
    std::string Roleid;
    int64_t Missed = 0;
    std::string Misseduniqueid;
    int64_t Unreadmessages = 0;
    std::string Homepageurl;
    std::string Ver;

    bool operator==(const User&) const = default;
};

// JSON keys "username", "email", "apitoken", ... in field order.
void to_json(OrderedJson& json, const User& user);
void to_json(Json& json, const User& user);
// Members that are missing or of another type keep the field's empty value.
void from_json(const OrderedJson& json, User& user);
void from_json(const Json& json, User& user);

// An entry of `users` with its position in the table at the time it was taken.
struct IndexedUser {
    int index = -1;
    User user;
};

// ---- In-memory table ----

// Returns the existing entry unchanged when `username` is already in the table;
// otherwise appends a new user (Status 1, Ver now) and stores it. Never fails: a
// failed database write is traced and the entry stays.
IndexedUser createUser(const std::string& firstname, const std::string& lastname, const std::string& name,
                       const std::string& username, const std::string& email, const std::string& roleid,
                       const std::string& photo, const std::string& phonenumber, const std::string& homepageurl);

// Sets role, first and last name and Name = "first last"; "username %s is invalid."
// when the user is not in the table, "dbUpsertUser failed %s." when the write fails.
Result<> adminUpdateUser(const std::string& username, const std::string& roleid, const std::string& firstname,
                         const std::string& lastname);

// Tells the user's connected apps (or, with none reached, the push service) that the
// user left, removes the user's bindings, then the user from memory and database.
Result<> deleteUser(const std::string& username);

// Copies of the table's entries.
std::optional<IndexedUser> findUser(const std::string& username);
std::vector<User> allUsers();
size_t userCount();

// Usernames of the users whose role is exactly `roleid`, in table order.
std::vector<std::string> usernamesWithRole(const std::string& roleid);

// Whether `username` is the Username of a user in the table.
bool isKnownUsername(const std::string& username);

// ---- Database ----

// Replaces the table with every row of `users`; on a query error the table keeps
// its content and the error is returned.
Result<> dbLoadUsers();

// Inserts the user's row or replaces the row of the same username (all fifteen
// columns). `caller` labels the trace.
Result<> dbUpsertUser(const std::string& caller, const User& user);

// Deletes the user's bindings, blocks, messages, inbox rows and finally the users
// row, each statement on its own; a failure is traced and the next one still runs.
// The in-memory table is not touched.
void dbDeleteUser(const std::string& username);

// The user's row (without first/last name, phone and photo). The error's kind tells a
// missing row (NotFound) from a read that failed.
Result<User> dbGetUser(const std::string& username);

// Whether the database has a user with that name and exactly that role.
bool isInrole(const std::string& username, const std::string& roleid);

// Renames the rows whose email equals `email` to `newUsername` (database only).
void dbUpdateUsername(const std::string& email, const std::string& newUsername);

// Counts one missed call for every user bound to `exten`, once per call unique id
// per user (database only). `callerNumber` is not used.
void dbUpdateUserMissedCall(const std::string& exten, const std::string& callerNumber, const std::string& uniqueId);

// Sets the chosen counters to 0 (no statement when none is chosen).
struct CounterReset {
    bool missed = false;
    bool unreadMessages = false;
};
Result<> dbResetUserCounters(const std::string& username, CounterReset reset);

// The user's row as an app reads its own user (the columns of dbGetUser), nothing when
// there is no row; a row with a NULL column or a count that is no number is an error.
Result<std::optional<User>> dbGetUserProfile(const std::string& username);

// The API token columns of the user's row; nothing when there is no row.
struct UserApiToken {
    std::string token, expires;
};
Result<std::optional<UserApiToken>> dbGetUserApiToken(const std::string& username);

// A page of every user by name (without e-mail, session and missed-call id) for the
// app's directory, with `blockedby` set to `me` when `me` blocked the user. Rows that
// cannot be read are left out.
struct DirectoryUser {
    User user;
    std::string blockedby;
};
Result<std::vector<DirectoryUser>> dbDirectoryUsers(const std::string& me, long long limit, long long skip);

// ---- The administrator's pages ----

// A page of users (username, name, first and last name, e-mail, phone, role, status),
// those whose user name contains `search` when it is not empty.
Result<std::vector<User>> dbUsersPage(const std::string& search, long long limit, long long offset);
// Whether a row has that user name.
Result<bool> dbUsernameTaken(const std::string& username);
// Inserts the page's columns of a new user (those above, photo and home page); the
// others take their defaults. Fails when the user name is taken.
Result<> dbAddUser(const User& user);
// The page's columns of the user's row; nothing when there is no row.
Result<std::optional<User>> dbGetUserDetails(const std::string& username);
// Writes the page's columns of the user's row; an empty Photo keeps the stored one.
Result<> dbUpdateUserDetails(const User& user);
// Deletes the users row alone (bindings and messages stay).
Result<> dbDeleteUserRow(const std::string& username);
// The first ten user names that start with `prefix`.
Result<std::vector<std::string>> dbUsernamesWithPrefix(const std::string& prefix);

// ---- Input checks (trace the rejected kind, answer only yes or no) ----

bool usernameInputValidation(const std::string& name);
bool emailInputValidation(const std::string& address);
bool extensionInputValidation(const std::string& text);
