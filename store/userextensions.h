// User-extension bindings: the UserExtension record, the in-memory table
// `userextensions`, the operations that keep it in step with the `userextensions`
// database table, and the SIP account list a softphone app receives.
//
// The table is guarded by the state lock (core/state.h). Every function here takes
// the lock itself and never holds it across database or AMI I/O: call them without
// holding it. Look-ups hand out copies.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/state.h"

#include <optional>
#include <string>
#include <vector>

struct User;

struct UserExtension {
    std::string Username;
    std::string Extension;
    std::string Extenpassword;  // memory only; empty in bindings read from the database
    std::string Groupid;

    bool operator==(const UserExtension&) const = default;
};

// JSON keys "username", "extension", "extenpassword", "groupid" in field order.
void to_json(OrderedJson& json, const UserExtension& binding);
void to_json(Json& json, const UserExtension& binding);

// ---- In-memory operations (each also writes the database) ----

// Nothing for an empty user name or extension; the existing entry when the pair is
// already bound; otherwise the new entry, appended and stored.
std::optional<UserExtension> createUserExtension(const std::string& username, const std::string& extension);

// Check-in: drops the extension's bindings of other groups (and without group), then
// binds the pair within `groupid` unless it is already bound.
std::optional<UserExtension> replaceUserExtensionNotIngroup(const std::string& username, const std::string& extension,
                                                            const std::string& groupid);

// Removes the pair from the table (after reloading it) and its rows. The only error
// is a failed reload.
Result<> deleteUserExtension(const std::string& username, const std::string& extension);

// Removes every binding of the user from the table and the database. Does nothing
// at all when the table is empty.
void deleteUserExtensions(const std::string& username);

// Removes the user's entries from memory only; yes (after a reload) when the
// database holds no binding of the user, no otherwise.
bool removeAllUserExtensions(const std::string& username);

// Check-out: unregisters every extension bound in the group, deletes the group's
// rows and reloads the table; the outcome is the delete's.
Result<> removeAllUserExtensionsInGroup(const std::string& groupid);

// Deletes the extension's rows of every group other than `groupid` and reloads; the
// outcome is the delete's.
Result<> removeAllUserExtensionsNotInGroup(const std::string& extension, const std::string& groupid);

// Appends without looking for an existing entry (assignment by role); memory only,
// the caller stores the row with dbUpsertUserExtension.
void appendUserExtension(const UserExtension& binding);

// ---- Look-ups ----

struct IndexedUserExtension {
    int index = -1;
    std::optional<UserExtension> binding;
};

// The first entry with that extension, or index -1 and nothing.
IndexedUserExtension findUserExtensionsByExtension(const std::string& extension);

// Reloads the table first (its error is returned), then the first entry matching
// both, or index -1 and nothing.
Result<IndexedUserExtension> findUserExtensions(const std::string& username, const std::string& extension);

// The user's bindings as the database holds them, in row order.
Result<std::vector<UserExtension>> findAllUserExtensions(const std::string& username);

// A copy of the whole table.
std::vector<UserExtension> allUserExtensions();

// The SIP account descriptions of the user's authenticated bindings: tables of
// "sip_portnum", "sip_server", "auth_user", "auth_password", "display_name", "roleid".
std::vector<StringTable> getUserExtensions(const User& user);

// ---- Database ----

Result<> dbLoadUserExtensions();
Result<> dbUpsertUserExtension(const std::string& username, const std::string& extension,
                               const std::string& extenpassword, const std::string& groupid);
Result<> dbDeleteUserExtension(const std::string& username, const std::string& extension);
Result<> dbDeleteUserExtensionsInGroup(const std::string& groupid);
Result<> dbDeleteUserExtensionsNotInGroup(const std::string& extension, const std::string& groupid);
Result<> dbDeleteAllUserExtensionsByUsername(const std::string& username);
Result<std::vector<std::string>> dbFindUserExtensions(const std::string& username);

// The user's first `limit` bindings (username left empty, no password: the table keeps
// none); an empty list when the read fails.
std::vector<UserExtension> dbGetMyUserExtensions(const std::string& username, int limit);
// The extension numbers of the user's first `limit` bindings; empty when the read fails.
std::vector<std::string> dbGetUserExtensions(const std::string& username, int limit);

// ---- The administrator's pages (statements without traces) ----

// A page of bindings (username, extension, group; NULL reads as empty): those whose
// user name contains `search` when it is given, else the user's when `username` is
// given, else all.
struct BindingsPageQuery {
    std::string search;
    std::string username;
    long long limit = 0;
    long long offset = 0;
};
Result<std::vector<UserExtension>> dbBindingsPage(const BindingsPageQuery& query);
// Whether any binding has the extension.
Result<bool> dbExtensionBound(const std::string& extension);
// Whether a binding other than the pair `original` has the extension.
Result<bool> dbExtensionBoundElsewhere(const std::string& extension, const UserExtension& original);
Result<> dbAddBinding(const UserExtension& binding);
// The first binding of the pair; nothing when there is none.
Result<std::optional<UserExtension>> dbGetBinding(const std::string& username, const std::string& extension);
// Rewrites the rows of the pair `original` as `binding` (user, extension and group).
Result<> dbUpdateBinding(const UserExtension& original, const UserExtension& binding);
Result<> dbDeleteBinding(const std::string& username, const std::string& extension);
