// User-extension bindings in memory and in the database, and the SIP accounts built
// from them.
#include "store/userextensions.h"

#include "core/config_keys.h"
#include "core/log.h"
#include "store/db.h"
#include "store/sql_trace.h"
#include "store/user_hooks.h"
#include "store/users.h"

#include <algorithm>

using sqltrace::countedAny;
using sqltrace::execTraced;
using sqltrace::queryTraced;
using sqltrace::readTextColumns;
using sqltrace::withoutCount;

namespace {

// Guarded by the state lock.
std::vector<UserExtension> userextensions;

// Softphones reach the PBX's WebSocket transport on this port.
constexpr const char* kSipPortnum = ":8089";

// Shared by both to_json overloads, so that the two JSON types carry the same four keys.
template <class JsonType>
void writeBinding(JsonType& json, const UserExtension& b) {
    // Starting from a new object drops whatever the target held before, so no older key survives.
    json = JsonType::object();
    json["username"] = b.Username;
    json["extension"] = b.Extension;
    json["extenpassword"] = b.Extenpassword;
    json["groupid"] = b.Groupid;
}

// Position of the first entry of the pair, or -1. Call with the state lock held.
int indexOfPair(const std::string& username, const std::string& extension) {
    // Takes the first match, since a pair may be present more than once. The position is good only
    // while the lock is held: a reload or an erase can move the entries.
    for (size_t i = 0; i < userextensions.size(); ++i)
        if (userextensions[i].Username == username && userextensions[i].Extension == extension)
            return static_cast<int>(i);
    return -1;
}

// Takes the lock itself, so it must not be called with the lock held. The answer can be out of
// date once the lock is released.
bool tableIsEmpty() {
    auto lock = lockStateShared();
    return userextensions.empty();
}

// Appends the pair unless it is bound already; gives the entry either way.
UserExtension appendIfUnbound(const std::string& username, const std::string& extension, const std::string& groupid,
                              bool& appended) {
    // The search and the append happen under one exclusive lock, so two calls for the same pair
    // cannot both add it. An entry already there keeps its group: a pair bound in group A and
    // asked for in group B comes back with A, and `appended` is false. The result is a copy,
    // usable after the lock is gone.
    auto lock = lockStateExclusive();
    int index = indexOfPair(username, extension);
    if (index >= 0) {
        appended = false;
        return userextensions[static_cast<size_t>(index)];
    }
    userextensions.push_back(UserExtension{username, extension, "", groupid});
    appended = true;
    return userextensions.back();
}

// Calling an empty std::function throws, so a hook that was not plugged in is answered here as "no
// password".
std::optional<std::string> passwordOf(const UserStoreHooks& hooks, const std::string& exten) {
    return hooks.extensionPassword ? hooks.extensionPassword(exten) : std::nullopt;
}

// The same guard for the caller id.
std::optional<std::string> callerIdOf(const UserStoreHooks& hooks, const std::string& exten) {
    return hooks.endpointCallerId ? hooks.endpointCallerId(exten) : std::nullopt;
}

}  // namespace

void to_json(OrderedJson& json, const UserExtension& binding) { writeBinding(json, binding); }
void to_json(Json& json, const UserExtension& binding) { writeBinding(json, binding); }

// Binds in memory first and stores a row only for a pair that was new there. The result is empty
// only for an empty argument; a failed insert still gives the binding. Such a binding lasts until
// the next dbLoadUserExtensions, which replaces the table with what the database holds.
std::optional<UserExtension> createUserExtension(const std::string& username, const std::string& extension) {
    if (username.empty() || extension.empty()) {
        logRed("createUserExtension: empty user name or extension");
        return std::nullopt;
    }
    bool appended = false;
    UserExtension binding = appendIfUnbound(username, extension, "", appended);
    if (!appended) {
        Log(DEBUG, "createUserExtension: already bound:", username, extension);
        return binding;
    }
    Log(DEBUG, "createUserExtension: bound", username, extension);
    // This is a plain INSERT, so the return for a pair already bound is what keeps a repeated call
    // from storing a second row.
    if (!dbUpsertUserExtension(username, extension, "", ""))
        logRed("createUserExtension: binding kept in memory only: " + username + " " + extension);
    return binding;
}

// Removes the extension's bindings in other groups, whoever the user is, and then binds the pair.
// The order matters: the removal reloads the table from the database, and a pair appended before
// it, with no row yet, would be lost. For example, with ann bound to 201 in A and a call for group
// B, the row in A is deleted, the reload drops it from memory, and ann, 201, B is appended and
// stored.
std::optional<UserExtension> replaceUserExtensionNotIngroup(const std::string& username, const std::string& extension,
                                                            const std::string& groupid) {
    if (username.empty() || extension.empty()) {
        logRed("replaceUserExtensionNotIngroup: empty user name or extension");
        return std::nullopt;
    }
    // A binding left in another group is traced; the new one is made all the same, as
    // the check-in asks.
    if (auto removed = removeAllUserExtensionsNotInGroup(extension, groupid); !removed)
        logRed("replaceUserExtensionNotIngroup: other groups' bindings of " + extension + " kept: " +
               removed.error().message);
    // Looks at the reloaded table, so a pair already stored in this group is found here and not
    // inserted again.
    bool appended = false;
    UserExtension binding = appendIfUnbound(username, extension, groupid, appended);
    if (!appended) {
        Log(DEBUG, "replaceUserExtensionNotIngroup: already bound:", username, extension);
        return binding;
    }
    Log(DEBUG, "replaceUserExtensionNotIngroup: bound", username, extension, "in group", groupid);
    if (!dbUpsertUserExtension(username, extension, "", groupid))
        logRed("replaceUserExtensionNotIngroup: binding kept in memory only: " + username + " " + extension);
    return binding;
}

// An error is returned only when the look-up cannot reload the table. A pair that is not bound
// counts as success, and so does a failed delete of the rows, which is only logged.
Result<> deleteUserExtension(const std::string& username, const std::string& extension) {
    if (tableIsEmpty()) {
        Log(DEBUG, "deleteUserExtension: no bindings in memory");
        return {};
    }
    // This reloads the table first, so a binding that existed only in memory disappears here and
    // is then reported as not bound.
    auto found = findUserExtensions(username, extension);
    if (!found) return std::unexpected(found.error());
    if (found->index < 0) {
        Log(DEBUG, "deleteUserExtension: not bound:", username, extension);
        return {};
    }
    {
        // Every entry of the pair goes, as every row of it does below; the rows have
        // no key, so a reload can bring the same pair twice.
        auto lock = lockStateExclusive();
        std::erase_if(userextensions,
                      [&](const UserExtension& b) { return b.Username == username && b.Extension == extension; });
    }
    // Runs after the lock is released, so that other tasks do not wait for the database to reach
    // the table.
    if (!dbDeleteUserExtension(username, extension))
        logRed("deleteUserExtension: rows kept: " + username + " " + extension);
    return {};
}

// Works on the table as it stands, without the reload that deleteUserExtension does. When the
// table is empty it returns before the database is asked.
void deleteUserExtensions(const std::string& username) {
    {
        auto lock = lockStateExclusive();
        if (userextensions.empty()) {
            Log(DEBUG, "deleteUserExtensions: no bindings in memory");
            return;
        }
        std::erase_if(userextensions, [&](const UserExtension& b) { return b.Username == username; });
    }
    if (!dbDeleteAllUserExtensionsByUsername(username)) logRed("deleteUserExtensions: rows kept: " + username);
}

// Clears the user's entries from memory and then checks that the database holds none; it deletes
// no rows itself. The rows must be gone beforehand for it to give true. On false, whether from
// remaining rows or a failed read, the user's entries have already left memory. An empty table
// gives true without a query.
bool removeAllUserExtensions(const std::string& username) {
    {
        auto lock = lockStateExclusive();
        if (userextensions.empty()) return true;
        std::erase_if(userextensions, [&](const UserExtension& b) { return b.Username == username; });
    }
    auto stored = findAllUserExtensions(username);
    if (!stored) {
        logRed("removeAllUserExtensions: " + stored.error().message);
        return false;
    }
    if (!stored->empty()) {
        Log(DEBUG, "removeAllUserExtensions: the database still binds", username, "to", stored->size(), "extensions");
        return false;
    }
    (void)dbLoadUserExtensions();
    // The outcome of the reload does not count: the query above has already found no rows for this
    // user.
    return true;
}

// Collects the extensions under the lock and lets go of it before calling the hooks, which may
// take it themselves. Contacts are unregistered before the rows are deleted, so a failed delete
// does not undo that. An extension bound by two users of the group is unregistered twice.
Result<> removeAllUserExtensionsInGroup(const std::string& groupid) {
    std::vector<std::string> extensions;
    {
        auto lock = lockStateShared();
        if (userextensions.empty()) return {};
        for (const auto& b : userextensions)
            if (b.Groupid == groupid) extensions.push_back(b.Extension);
    }
    // One copy serves the whole loop, so every extension is handled by the same hooks even if they
    // are replaced meanwhile.
    const UserStoreHooks hooks = userStoreHooks();
    for (const auto& exten : extensions) {
        Log(DEBUG, "removeAllUserExtensionsInGroup: unregistering", exten);
        if (hooks.unregisterExtension) hooks.unregisterExtension(exten);
    }
    // Kept aside during the reload, so that the caller learns the outcome of the delete and not
    // that of the load.
    Result<> deleted = dbDeleteUserExtensionsInGroup(groupid);
    // The table follows the database whatever the delete did; a failed load is traced
    // by the load itself and leaves the table as it was.
    (void)dbLoadUserExtensions();
    return deleted;
}

Result<> removeAllUserExtensionsNotInGroup(const std::string& extension, const std::string& groupid) {
    if (tableIsEmpty()) return {};
    Result<> deleted = dbDeleteUserExtensionsNotInGroup(extension, groupid);
    (void)dbLoadUserExtensions();  // as above
    return deleted;
}

// Changes memory only, with no check for duplicates. Unless the row is stored as well, the next
// load drops the entry.
void appendUserExtension(const UserExtension& binding) {
    auto lock = lockStateExclusive();
    userextensions.push_back(binding);
}

// Answers from memory alone. When several users share the extension, the entry earliest in the
// table is given.
IndexedUserExtension findUserExtensionsByExtension(const std::string& extension) {
    auto lock = lockStateShared();
    for (size_t i = 0; i < userextensions.size(); ++i)
        if (userextensions[i].Extension == extension) return {static_cast<int>(i), userextensions[i]};
    return {};
}

// Reloads the table before searching, so the answer follows the database and a failed load is an
// error, not "not found". A pair that is not bound gives a default result, which
// deleteUserExtension recognises by its negative index. The index describes the table at the time
// of the search; the binding beside it is a copy.
Result<IndexedUserExtension> findUserExtensions(const std::string& username, const std::string& extension) {
    if (auto loaded = dbLoadUserExtensions(); !loaded) return std::unexpected(loaded.error());
    auto lock = lockStateShared();
    int index = indexOfPair(username, extension);
    if (index < 0) return IndexedUserExtension{};
    return IndexedUserExtension{index, userextensions[static_cast<size_t>(index)]};
}

// Reads the database and leaves the table in memory alone. Only the extension column is fetched,
// so Groupid is empty here even for a binding that has a group.
Result<std::vector<UserExtension>> findAllUserExtensions(const std::string& username) {
    auto extensions = dbFindUserExtensions(username);
    if (!extensions) return std::unexpected(extensions.error());
    std::vector<UserExtension> bindings;
    bindings.reserve(extensions->size());
    for (auto& exten : *extensions) bindings.push_back(UserExtension{username, std::move(exten), "", ""});
    return bindings;
}

// Gives a copy, so that callers can go through the bindings without holding the lock.
std::vector<UserExtension> allUserExtensions() {
    auto lock = lockStateShared();
    return userextensions;
}

// Copies the user's extensions under the lock, then asks the hooks without it and builds one
// account for each extension that has a password. With 201 and 202 bound and a password for 201
// only, one account results; if 201 has no caller id, its display name is "201".
std::vector<StringTable> getUserExtensions(const User& user) {
    std::vector<std::string> extensions;
    {
        auto lock = lockStateShared();
        for (const auto& b : userextensions)
            if (b.Username == user.Username) extensions.push_back(b.Extension);
    }
    const UserStoreHooks hooks = userStoreHooks();
    const std::string server = configValue(configkey::publicHostname);
    std::vector<StringTable> accounts;
    for (const auto& exten : extensions) {
        auto password = passwordOf(hooks, exten);
        // Tests for a missing entry, not for an empty text: an entry with an empty password still
        // gives an account.
        if (!password) {
            Log(DEBUG, "getUserExtensions: no SIP credentials for", exten);
            continue;
        }
        auto callerId = callerIdOf(hooks, exten);
        accounts.push_back(StringTable{
            {"sip_portnum", kSipPortnum},
            {"sip_server", server},
            {"auth_user", exten},
            {"auth_password", *password},
            {"display_name", callerId ? *callerId : exten},
            {"roleid", user.Roleid},
        });
    }
    return accounts;
}

// Builds the new list without the lock and moves it in whole, so readers see either the old table
// or the new one. Whatever was only in memory is gone afterwards, including any Extenpassword,
// which has no column.
Result<> dbLoadUserExtensions() {
    constexpr std::string_view statement = "SELECT username, extension, groupid FROM userextensions";
    logYellow(statement);
    auto rows = dbQuery(statement);
    if (!rows) {
        logRed("FAILED dbLoadUserExtensions " + std::string(statement) + ": " + rows.error().message);
        return std::unexpected(rows.error());
    }
    std::vector<UserExtension> loaded;
    loaded.reserve(rows->size());
    for (const auto& row : *rows) {
        // The size is tested first, so that no column beyond the row's end is asked for. One
        // unreadable row is left out and the others still load.
        if (row.size() < 3 || row.isNull(0) || row.isNull(1) || row.isNull(2)) {
            logRed("dbLoadUserExtensions: skipping a row that cannot be read");
            continue;
        }
        loaded.push_back(UserExtension{*row.text(0), *row.text(1), "", *row.text(2)});
    }
    // Taken before the move, after which the size of `loaded` can no longer be relied on.
    size_t count = loaded.size();
    {
        auto lock = lockStateExclusive();
        userextensions = std::move(loaded);
    }
    Log(DEBUG, "dbLoadUserExtensions: bindings loaded:", count);
    return {};
}

// Adds a row on every call, as the table has no unique key that would turn a second insert into an
// update. The password is accepted but not stored.
Result<> dbUpsertUserExtension(const std::string& username, const std::string& extension,
                               const std::string& extenpassword, const std::string& groupid) {
    if (username.empty() || extension.empty()) {
        logRed("dbUpsertUserExtension: invalid input, empty user name or extension");
        return fail("dbUpsertUserExtension: empty username or extension");
    }
    return withoutCount(execTraced("INSERT INTO userextensions (username, extension, groupid) VALUES (?, ?, ?)",
                                   {username, extension, groupid}));
}

// Deletes every row of the pair. Finding none is success too, because withoutCount drops the
// number of rows.
Result<> dbDeleteUserExtension(const std::string& username, const std::string& extension) {
    return withoutCount(
        execTraced("DELETE FROM userextensions WHERE username = ? AND extension = ?", {username, extension}));
}

Result<> dbDeleteUserExtensionsInGroup(const std::string& groupid) {
    return withoutCount(execTraced("DELETE FROM userextensions WHERE groupid = ?", {groupid}));
}

// In SQL a NULL group would not satisfy <>, but the column is declared NOT NULL, so each row of
// the extension is compared properly.
Result<> dbDeleteUserExtensionsNotInGroup(const std::string& extension, const std::string& groupid) {
    return withoutCount(
        execTraced("DELETE FROM userextensions WHERE extension = ? AND groupid <> ?", {extension, groupid}));
}

Result<> dbDeleteAllUserExtensionsByUsername(const std::string& username) {
    return withoutCount(execTraced("DELETE FROM userextensions WHERE username = ?", {username}));
}

// An empty list means that the user has no readable rows; a failed query is an error instead.
// Numbers stored twice are given twice.
Result<std::vector<std::string>> dbFindUserExtensions(const std::string& username) {
    constexpr std::string_view statement = "SELECT extension FROM userextensions WHERE username = ?";
    logYellow(statement);
    auto rows = dbQuery(statement, {username});
    if (!rows) {
        logRed("FAILED dbFindUserExtensions " + std::string(statement) + ": " + rows.error().message);
        return std::unexpected(rows.error());
    }
    std::vector<std::string> extensions;
    for (const auto& row : *rows) {
        if (row.isNull(0)) {
            logRed("dbFindUserExtensions: skipping a row that cannot be read");
            continue;
        }
        extensions.push_back(*row.text(0));
    }
    return extensions;
}

// A failed query gives an empty list, the same as a user without bindings; only the trace tells
// them apart. Username stays empty in the results, as the caller supplied it.
std::vector<UserExtension> dbGetMyUserExtensions(const std::string& username, int limit) {
    auto rows = queryTraced("SELECT extension, groupid FROM userextensions WHERE username = ? LIMIT ?",
                            {username, static_cast<long long>(limit)});
    std::vector<UserExtension> bindings;
    if (!rows) return bindings;
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 2, "userextensions");
        if (!columns) continue;
        bindings.push_back(UserExtension{.Extension = (*columns)[0], .Groupid = (*columns)[1]});
    }
    return bindings;
}

// Like dbGetMyUserExtensions, but gives the numbers alone and passes over a NULL without a trace.
std::vector<std::string> dbGetUserExtensions(const std::string& username, int limit) {
    auto rows = queryTraced("SELECT extension FROM userextensions WHERE username = ? LIMIT ?",
                            {username, static_cast<long long>(limit)});
    std::vector<std::string> numbers;
    if (!rows) return numbers;
    for (const DbRow& row : *rows)
        if (const auto& number = row.text(0)) numbers.push_back(*number);
    return numbers;
}

// A search text takes precedence over a user name, and without either all bindings are paged. The
// search matches anywhere in the name: "an" is bound as "%an%" and finds "dana". The offset counts
// rows, not pages, so limit 20 with offset 40 gives the third page.
Result<std::vector<UserExtension>> dbBindingsPage(const BindingsPageQuery& q) {
    static constexpr std::string_view selectPage =
        "SELECT username, extension, groupid FROM userextensions LIMIT ? OFFSET ?";
    static constexpr std::string_view searchPage =
        "SELECT username, extension, groupid FROM userextensions WHERE username LIKE ? LIMIT ? OFFSET ?";
    static constexpr std::string_view userPage =
        "SELECT username, extension, groupid FROM userextensions WHERE username = ? LIMIT ? OFFSET ?";
    // The values are bound by position, so their order must follow the question marks, with the
    // limit before the offset.
    Result<DbRows> rows = !q.search.empty()     ? dbQuery(searchPage, {"%" + q.search + "%", q.limit, q.offset})
                          : !q.username.empty() ? dbQuery(userPage, {q.username, q.limit, q.offset})
                                                : dbQuery(selectPage, {q.limit, q.offset});
    if (!rows) return std::unexpected(rows.error());
    std::vector<UserExtension> bindings;
    bindings.reserve(rows->size());
    for (const DbRow& row : *rows)
        bindings.push_back(UserExtension{row.textOrEmpty(0), row.textOrEmpty(1), "", row.textOrEmpty(2)});
    return bindings;
}

// Asks the database and not the table, so a binding kept only in memory is not seen.
Result<bool> dbExtensionBound(const std::string& extension) {
    auto rows = dbQuery("SELECT COUNT(*) FROM userextensions WHERE extension = ?", {extension});
    if (!rows) return std::unexpected(rows.error());
    return countedAny(*rows);
}

// Leaves out the original binding's own rows, so that an unchanged extension does not conflict
// with itself. With original ann and 201, asking for 201 counts bob's row but not ann's; asking
// for 202 counts every row of 202.
Result<bool> dbExtensionBoundElsewhere(const std::string& extension, const UserExtension& original) {
    static constexpr std::string_view sql =
        "SELECT COUNT(*) FROM userextensions WHERE extension = ? AND NOT (username = ? AND extension = ?)";
    auto rows = dbQuery(sql, {extension, original.Username, original.Extension});
    if (!rows) return std::unexpected(rows.error());
    return countedAny(*rows);
}

// Writes the row only; the table in memory learns of it at the next load.
Result<> dbAddBinding(const UserExtension& b) {
    return withoutCount(dbExec("INSERT INTO userextensions (username, extension, groupid) VALUES (?,?,?)",
                               {b.Username, b.Extension, b.Groupid}));
}

// Has three outcomes: an error for a failed query, an empty optional when the pair is not stored,
// and the binding otherwise. LIMIT 1 is there because a pair may have several rows.
Result<std::optional<UserExtension>> dbGetBinding(const std::string& username, const std::string& extension) {
    static constexpr std::string_view sql =
        "SELECT username, extension, groupid FROM userextensions WHERE username = ? AND extension = ? LIMIT 1";
    auto rows = dbQuery(sql, {username, extension});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    const DbRow& row = rows->front();
    return UserExtension{row.textOrEmpty(0), row.textOrEmpty(1), "", row.textOrEmpty(2)};
}

// The rows are found by the original pair, so user name and extension can themselves be changed.
// Every row of that pair is changed, and matching none is still success. Memory is left as it was.
Result<> dbUpdateBinding(const UserExtension& original, const UserExtension& b) {
    static constexpr std::string_view sql =
        "UPDATE userextensions SET username = ?, extension = ?, groupid = ? WHERE username = ? AND extension = ?";
    return withoutCount(dbExec(sql, {b.Username, b.Extension, b.Groupid, original.Username, original.Extension}));
}

Result<> dbDeleteBinding(const std::string& username, const std::string& extension) {
    return withoutCount(dbExec("DELETE FROM userextensions WHERE username=? AND extension=?", {username, extension}));
}
