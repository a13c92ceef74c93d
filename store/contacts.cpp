// The database side of the directory beyond the extension rows: the public flag
// and the personal contact lists (`mycontacts`), blocked users, and the type-ahead
// searches over users. Only the public flag's change reaches the in-memory table.
#include "store/extensions.h"

#include "core/log.h"
#include "core/state.h"
#include "store/db.h"
#include "store/sql_trace.h"

using namespace sqltrace;

namespace {

// Every function here runs its SQL through queryTraced or execTraced with bound values and passes
// a failed statement back as an error, except extensionsInfo, which turns it into empty text.
// Publishing an extension updates its row, then the in-memory entry, then hands over to the
// contact sync, which gives the number to users who lack it. The start-up style pass over public
// extensions reuses that same sync. The two searches share the prefix pattern and differ in how
// they report a user's extensions.
constexpr std::string_view unknownExtensionError = "13333: number != exten_num !!!";

// "#201 #202 " for a user bound to 201 and 202; empty when the read fails.
std::string extensionsInfo(const std::string& username) {
    static constexpr std::string_view sql = "SELECT extension FROM userextensions WHERE username = ?";
    auto rows = queryTraced(sql, {username});
    if (!rows) return {};
    std::string info;
    for (const DbRow& row : *rows) {
        if (row.isNull(0)) continue;
        info += '#';
        info += *row.text(0);
        info += ' ';
    }
    return info;
}

// "an" becomes "an%", which matches names beginning with "an"; an empty prefix becomes "%", which
// matches any name that is not NULL.
std::string likePrefix(const std::string& prefix) { return prefix + "%"; }

}  // namespace

Result<> dbExtensionSetPublic(const std::string& number, const std::string& value) {
    static constexpr std::string_view selectSql = "SELECT number, displayname FROM extensions WHERE number = ?";
    static constexpr std::string_view updateSql = "UPDATE extensions SET public = ? WHERE number = ?";
    auto rows = queryTraced(selectSql, {number});
    if (!rows) return std::unexpected(rows.error());
    // The number is compared again here because SQL equality follows the column's collation, which
    // may accept text that differs, for instance in case. Past this check the row's number is
    // exactly the one given.
    if (number.empty() || rows->empty() || rows->front().isNull(0) || *rows->front().text(0) != number) {
        logRed(std::string(unknownExtensionError));
        return fail(std::string(unknownExtensionError));
    }
    std::string displayname = rows->front().textOrEmpty(1);
    // Only a failed statement stops the work; the count of changed rows is not looked at.
    auto updated = execTraced(updateSql, {value, number});
    if (!updated) return std::unexpected(updated.error());
    {
        // The table answers GET_EXTENSION: it holds what the row holds.
        auto lock = lockStateExclusive();
        // The lock is taken after the UPDATE succeeded and released before the sync below, since
        // no statement may run while it is held. A number absent from the table is passed over.
        if (Extension* entry = findExtensionLocked(number)) entry->Public = value;
    }
    // With no display name, NULL or empty, extension 201 is listed as "201".
    return dbMyContactsSyncByExtenNun(number, displayname.empty() ? number : displayname);
}

// Selects just the users without an entry for the number, so a repeated run leaves existing
// entries and their display names alone. The first failed insert ends the loop; entries already
// added stay, and a later call picks up the users still lacking one.
Result<> dbMyContactsSyncByExtenNun(const std::string& number, const std::string& displayname) {
    static constexpr std::string_view selectSql =
        "SELECT username FROM users WHERE username NOT IN (SELECT username FROM mycontacts WHERE number = ?)";
    static constexpr std::string_view insertSql =
        "INSERT INTO mycontacts (username, number, displayname) VALUES (?, ?, ?)";
    auto rows = queryTraced(selectSql, {number});
    if (!rows) return std::unexpected(rows.error());
    for (const DbRow& row : *rows) {
        // A NULL must be skipped before text(0) is dereferenced below.
        if (row.isNull(0)) continue;
        auto inserted = execTraced(insertSql, {*row.text(0), number, displayname});
        if (!inserted) return std::unexpected(inserted.error());
    }
    return {};
}

// Returns the first sync failure after trying all rows; a row whose columns cannot be read is
// logged and skipped without affecting the result.
Result<> dbMyContactsInitIfNeeded() {
    static constexpr std::string_view sql = "SELECT number, displayname FROM extensions WHERE public = ?";
    auto rows = queryTraced(sql, {std::string("1")});
    if (!rows) return std::unexpected(rows.error());
    Result<> outcome;
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 2, "extensions");
        if (!columns) {
            logRed(columns.error().message);
            continue;
        }
        auto synced = dbMyContactsSyncByExtenNun((*columns)[0], (*columns)[1]);
        // One extension's failure does not keep the others from their contacts.
        if (!synced && outcome) outcome = synced;
    }
    return outcome;
}

// There is no username condition, so the entry changes for every user who has the number.
Result<> dbMyContactSetDisplayname(const std::string& number, const std::string& displayname) {
    static constexpr std::string_view sql = "UPDATE mycontacts SET displayname = ? WHERE number = ?";
    return withoutCount(execTraced(sql, {displayname, number}));
}

Result<> dbRemoveExtensionFromMyContact(const std::string& number, const std::string& username) {
    static constexpr std::string_view sql = "DELETE FROM mycontacts WHERE username = ? AND number = ?";
    // The values follow the placeholders, username first, the reverse of the parameter order; both
    // are strings, so the compiler would not catch a swap.
    return withoutCount(execTraced(sql, {username, number}));
}

Result<> dbUpsertBlockedUser(const std::string& blockedby, const std::string& blockeduser, Blocking block) {
    static constexpr std::string_view insertSql =
        "INSERT INTO blockedusers (blockedby, blockeduser) VALUES (?, ?)";
    static constexpr std::string_view deleteSql =
        "DELETE FROM blockedusers WHERE blockedby = ? AND blockeduser = ?";
    if (blockedby.empty() || blockeduser.empty()) {
        Log(DEBUG, "dbUpsertBlockedUser: invalid input, blockedby or blockeduser is empty");
        // An empty name counts as success, so the caller sees no error and no statement runs.
        return {};
    }
    // Both statements take the blocker first and the blocked user second, so one value list serves
    // either.
    return withoutCount(execTraced(block == Blocking::Block ? insertSql : deleteSql, {blockedby, blockeduser}));
}

Result<std::vector<Json>> dbTypeAheadContacts(const std::string& prefix, const std::string& username) {
    static constexpr std::string_view sql =
        "SELECT username, name, photo FROM users WHERE name LIKE ? AND username <> ?";
    auto rows = queryTraced(sql, {likePrefix(prefix), username});
    if (!rows) return std::unexpected(rows.error());
    std::vector<Json> found;
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 3, "users");
        if (!columns) {
            logRed(columns.error().message);
            continue;
        }
        Json entry = {{"username", (*columns)[0]}, {"name", (*columns)[1]}, {"photo", (*columns)[2]}};
        // One more query per match: 20 matches cost 21 statements. If it fails, the user is still
        // listed, with empty info.
        entry["info"] = extensionsInfo((*columns)[0]);
        found.push_back(std::move(entry));
    }
    return found;
}

// The join yields one entry per extension: a user bound to 201 and 202 appears twice, and one with
// no extension not at all.
Result<std::vector<Json>> dbTypeAheadExtensions(const std::string& prefix, const std::string& username) {
    static constexpr std::string_view sql =
        "SELECT users.username, users.name, users.photo, userextensions.extension FROM users "
        "JOIN userextensions ON userextensions.username = users.username "
        "WHERE users.name LIKE ? AND users.username <> ?";
    auto rows = queryTraced(sql, {likePrefix(prefix), username});
    if (!rows) return std::unexpected(rows.error());
    std::vector<Json> found;
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 4, "users");
        if (!columns) {
            logRed(columns.error().message);
            continue;
        }
        found.push_back(Json{{"username", (*columns)[0]},
                             {"name", (*columns)[1]},
                             {"photo", (*columns)[2]},
                             {"extension", (*columns)[3]}});
    }
    return found;
}
