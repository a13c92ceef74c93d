// The users table in memory and in the database, kept in step by the operations below.
#include "store/users.h"

#include "core/log.h"
#include "core/state.h"
#include "store/db.h"
#include "store/registered.h"
#include "store/sql_trace.h"
#include "store/user_hooks.h"
#include "store/userextensions.h"

#include <algorithm>
#include <iterator>
#include <map>

using sqltrace::countedAny;
using sqltrace::execTraced;
using sqltrace::queryTraced;
using sqltrace::readTextColumns;
using sqltrace::withoutCount;

namespace {

// Guarded by the state lock.
std::vector<User> users;

// Filled by disjoinedMessage through plain text replacement, not printf: a host name of "pbx1"
// gives {"type":"DISJOINED","hostname":"pbx1"}. The "%s" must stay in the text, because that
// function replaces at the position find returns without checking it.
constexpr std::string_view kDisjoinedFormat = "{\"type\":\"DISJOINED\",\"hostname\":\"%s\"}";

// The columns of the users table in table order, each with the field of the User
// record it holds. Every statement that reads or writes whole rows is built from here.
struct UserColumn {
    std::string_view name;
    // Exactly one of the two member pointers is set. userParams and userFromRow test this one and,
    // when it is null, go straight through `number`, so an entry with neither would dereference a
    // null pointer.
    std::string User::*text = nullptr;  // a text column, or
    int64_t User::*number = nullptr;    // a whole-number column
    bool inProfile = false;             // among the columns an app reads of its own user
};
// The order is a contract: parameters are bound and rows are read by position, and username must
// stay first because allButUsername drops the first name. A column added here enters the SELECT,
// the INSERT and the full update together. The API token fields have no entry, so a record built
// by userFromRow leaves them at their defaults.
constexpr UserColumn kUserColumns[] = {
    {"username", &User::Username, nullptr, true},
    {"email", &User::Email, nullptr, true},
    {"name", &User::Name, nullptr, true},
    {"firstname", &User::Firstname},
    {"lastname", &User::Lastname},
    {"phonenumber", &User::Phonenumber},
    {"photo", &User::Photo},
    {"roleid", &User::Roleid, nullptr, true},
    {"status", nullptr, &User::Status, true},
    {"sessionid", &User::Sessionid, nullptr, true},
    {"missed", nullptr, &User::Missed, true},
    {"misseduniqueid", &User::Misseduniqueid, nullptr, true},
    {"unreadmessages", nullptr, &User::Unreadmessages, true},
    {"homepageurl", &User::Homepageurl, nullptr, true},
    {"ver", &User::Ver, nullptr, true},
};

// Profile is the subset flagged inProfile, 11 of the 15 columns. A row must be read with the same
// value its statement was built with, or the positions no longer match.
enum class Columns { All, Profile };

const std::vector<UserColumn>& userColumns(Columns which) {
    // Function-local statics are built on first use, which matters here: the statement constants
    // below call this function while the program is still initialising its globals. C++ also makes
    // that first use safe between threads, so no lock is needed.
    static const std::vector<UserColumn> all(std::begin(kUserColumns), std::end(kUserColumns));
    static const std::vector<UserColumn> profile = [] {
        std::vector<UserColumn> chosen;
        for (const UserColumn& c : kUserColumns)
            if (c.inProfile) chosen.push_back(c);
        return chosen;
    }();
    return which == Columns::All ? all : profile;
}

// "a, b, c", each name as `format` writes it ("%s" stands for the name).
std::string joined(const std::vector<std::string_view>& names, std::string_view format = "%s") {
    std::string list;
    for (std::string_view name : names) {
        if (!list.empty()) list += ", ";
        std::string item(format);
        // Each search resumes after the name just inserted, so a format may hold several marks and
        // inserted text is never scanned again. With "%s = VALUES(%s)" and the name ver the item
        // becomes "ver = VALUES(ver)"; with "?" there is no mark and the item stays "?".
        for (size_t at = item.find("%s"); at != std::string::npos; at = item.find("%s", at + name.size()))
            item.replace(at, 2, name);
        list += item;
    }
    return list;
}

std::vector<std::string_view> columnNames(Columns which) {
    std::vector<std::string_view> names;
    for (const UserColumn& c : userColumns(which)) names.push_back(c.name);
    return names;
}

const std::string kSelectAllColumns = "SELECT " + joined(columnNames(Columns::All)) + " FROM users";

// The columns an app reads of its own user, by user name.
const std::string kSelectProfile = "SELECT " + joined(columnNames(Columns::Profile)) + " FROM users WHERE username = ?";

// Inserts the whole row; on an existing row updates the named columns.
std::string upsertStatement(const std::vector<std::string_view>& updated) {
    const std::vector<std::string_view> all = columnNames(Columns::All);
    // The column list and the marks both come from `all`, so their counts agree: 15 names and 15
    // question marks. VALUES(x) refers to the value the INSERT part would have stored, so the
    // update needs no parameters of its own and userParams fits whichever columns are updated.
    return "INSERT INTO users (" + joined(all) + ") VALUES (" + joined(all, "?") + ") ON DUPLICATE KEY UPDATE " +
           joined(updated, "%s = VALUES(%s)");
}

std::vector<std::string_view> allButUsername() {
    std::vector<std::string_view> names = columnNames(Columns::All);
    // Relies on username being the first entry of kUserColumns. It is left out of the update list
    // because it identifies the row rather than being changed by it.
    names.erase(names.begin());
    return names;
}

// On an existing row this overwrites the other 14 columns, counters included, with what the passed
// record holds. Pass a complete, current record; a partly filled one would blank the rest.
const std::string kUpsertUser = upsertStatement(allButUsername());

// The administrator's edit writes the whole row when it is missing, but on an
// existing row changes only what the edit changed: counters and profile columns are
// updated in the database alone between reloads, and the in-memory copy of them may
// be stale.
const std::string kUpsertUserAdminFields = upsertStatement({"name", "firstname", "lastname", "roleid", "ver"});

// One value per column in kUserColumns order, matching the question marks of upsertStatement. The
// cast turns int64_t, which is `long` on some platforms, into the `long long` that the parameter
// list is given elsewhere.
DbParams userParams(const User& u) {
    DbParams params;
    for (const UserColumn& c : kUserColumns) {
        if (c.text) params.emplace_back(u.*c.text);
        else params.emplace_back(static_cast<long long>(u.*c.number));
    }
    return params;
}

// A whole-number column into `out` (NULL reads as 0); false when it is not a number.
bool integerOf(const DbRow& row, size_t column, int64_t& out) {
    if (row.isNull(column)) {
        out = 0;
        return true;
    }
    // By now the column is not NULL, so an empty result means its content is not a number. `out`
    // is then left as it was.
    auto value = row.integer(column);
    if (!value) return false;
    out = *value;
    return true;
}

// Unreadable suits callers that would rather reject a row than carry on with made-up blanks
// (dbLoadUsers, dbGetUserProfile); AsEmpty suits dbGetUser, which accepts a partly filled row.
enum class NullColumn { Unreadable, AsEmpty };

// The row of a statement that selected `which` columns as a User record; nothing when
// it cannot be read (too few columns, a count that is no number, any NULL when `nulls`
// says so). Otherwise a NULL reads as an empty text or 0.
std::optional<User> userFromRow(const DbRow& row, Columns which, NullColumn nulls) {
    const std::vector<UserColumn>& columns = userColumns(which);
    // Checked before any column is touched, since the loop indexes the row by the position in the
    // column list. Extra columns at the end are ignored.
    if (row.size() < columns.size()) return std::nullopt;
    User u;
    for (size_t i = 0; i < columns.size(); ++i) {
        // Must come before the conversions: textOrEmpty and integerOf would turn the NULL into ""
        // or 0 and the difference would be lost.
        if (nulls == NullColumn::Unreadable && row.isNull(i)) return std::nullopt;
        if (columns[i].text) u.*columns[i].text = row.textOrEmpty(i);
        else if (!integerOf(row, i, u.*columns[i].number)) return std::nullopt;
    }
    return u;
}

// Shared by dbUpsertUser and adminUpdateUser. `statement` has to come from upsertStatement,
// because the parameters are always the full row in table order. `caller` serves only the log, and
// the error of a failed write is passed on unchanged.
Result<> upsertUser(std::string_view statement, const std::string& caller, const User& user) {
    Log(DEBUG, "dbUpsertUser from", caller, "for", user.Username);
    logYellow(statement);
    auto done = dbExec(statement, userParams(user));
    if (!done) {
        logRed("FAILED dbUpsertUser (" + caller + ") " + user.Username + ": " + done.error().message);
        return std::unexpected(done.error());
    }
    return {};
}

template <class JsonType>
void writeUser(JsonType& json, const User& u) {
    // Starting from a fresh object discards whatever the target held. With OrderedJson the
    // assignments below also fix the order of the keys in the output, so moving a line changes the
    // text produced.
    json = JsonType::object();
    json["username"] = u.Username;
    json["email"] = u.Email;
    json["apitoken"] = u.Apitoken;
    json["apitokencreated"] = u.Apitokencreated;
    json["name"] = u.Name;
    json["firstname"] = u.Firstname;
    json["lastname"] = u.Lastname;
    json["phonenumber"] = u.Phonenumber;
    json["photo"] = u.Photo;
    json["status"] = u.Status;
    json["sessionid"] = u.Sessionid;
    json["roleid"] = u.Roleid;
    json["missed"] = u.Missed;
    json["misseduniqueid"] = u.Misseduniqueid;
    json["unreadmessages"] = u.Unreadmessages;
    json["homepageurl"] = u.Homepageurl;
    json["ver"] = u.Ver;
}

// A missing key or a value of another type leaves `field` alone instead of throwing, so a caller
// sees the value the field had before.
template <class JsonType>
void readText(const JsonType& json, const char* key, std::string& field) {
    auto it = json.find(key);
    if (it != json.end() && it->is_string()) field = it->template get<std::string>();
}

// Accepts integers only: 3 is taken, while 3.5, 3.0 and "3" are ignored and `field` keeps its
// value.
template <class JsonType>
void readInteger(const JsonType& json, const char* key, int64_t& field) {
    auto it = json.find(key);
    if (it != json.end() && it->is_number_integer()) field = it->template get<int64_t>();
}

template <class JsonType>
void readUser(const JsonType& json, User& u) {
    // The reset comes first so that a reused record keeps nothing from an earlier parse; keys that
    // are absent or of the wrong type then end up as the record's defaults. JSON that is no object
    // gives a wholly default record and no error.
    u = User{};
    if (!json.is_object()) return;
    readText(json, "username", u.Username);
    readText(json, "email", u.Email);
    readText(json, "apitoken", u.Apitoken);
    readText(json, "apitokencreated", u.Apitokencreated);
    readText(json, "name", u.Name);
    readText(json, "firstname", u.Firstname);
    readText(json, "lastname", u.Lastname);
    readText(json, "phonenumber", u.Phonenumber);
    readText(json, "photo", u.Photo);
    readInteger(json, "status", u.Status);
    readText(json, "sessionid", u.Sessionid);
    readText(json, "roleid", u.Roleid);
    readInteger(json, "missed", u.Missed);
    readText(json, "misseduniqueid", u.Misseduniqueid);
    readInteger(json, "unreadmessages", u.Unreadmessages);
    readText(json, "homepageurl", u.Homepageurl);
    readText(json, "ver", u.Ver);
}

// Position of the user in the table, or -1. Call with the state lock held.
int indexOfUser(const std::string& username) {
    // A linear search with an exact, case-sensitive comparison that stops at the first match. The
    // position holds only while the lock is held, since an erase shifts later entries and a reload
    // replaces them all.
    for (size_t i = 0; i < users.size(); ++i)
        if (users[i].Username == username) return static_cast<int>(i);
    return -1;
}

std::string disjoinedMessage(const std::string& hostname) {
    std::string text(kDisjoinedFormat);
    // Replaces the first mark only, which is the one mark the format has.
    text.replace(text.find("%s"), 2, hostname);
    return text;
}

// The registrations table itself, for when no hook stands in for it.
std::vector<DeviceRegistrationRef> registrationsOfExtension(const std::string& exten) {
    // Returns the registrations of every user on the extension, not just one; deleteUser filters
    // them by user name afterwards.
    std::vector<DeviceRegistrationRef> found;
    for (const WSRegister& registration : findAllRegisteredWithExten(exten))
        found.push_back({registration.Username, registration.Device_Token});
    return found;
}

}  // namespace

// These four forward to the shared templates, so both JSON types get the same keys and the same
// tolerance of missing or mistyped values.
void to_json(OrderedJson& json, const User& user) { writeUser(json, user); }
void to_json(Json& json, const User& user) { writeUser(json, user); }
void from_json(const OrderedJson& json, User& user) { readUser(json, user); }
void from_json(const Json& json, User& user) { readUser(json, user); }

// An existing user name wins: its entry comes back unchanged and the other arguments are ignored.
// A new user goes into memory first and then into the database, and the caller gets the index and
// a copy either way.
IndexedUser createUser(const std::string& firstname, const std::string& lastname, const std::string& name,
                       const std::string& username, const std::string& email, const std::string& roleid,
                       const std::string& photo, const std::string& phonenumber, const std::string& homepageurl) {
    IndexedUser created;
    {
        // The search and the append share one exclusive lock. With separate locks two callers
        // could both find the name free and add it twice.
        auto lock = lockStateExclusive();
        int index = indexOfUser(username);
        if (index >= 0) {
            Log(DEBUG, "createUser: user already exists:", username);
            return {index, users[static_cast<size_t>(index)]};
        }
        User user;
        user.Username = username;
        user.Email = email;
        user.Name = name;
        user.Firstname = firstname;
        user.Lastname = lastname;
        user.Phonenumber = phonenumber;
        user.Photo = photo;
        user.Status = 1;
        user.Roleid = roleid;
        user.Homepageurl = homepageurl;
        user.Ver = rfc3339Now();
        users.push_back(user);
        // The table already holds its own copy, so the local record can be moved into the result.
        // The index is the last position: the fifth user gets 4.
        created = {static_cast<int>(users.size() - 1), std::move(user)};
    }
    Log(DEBUG, "createUser: new user", username);
    // Runs after the block has released the lock, so database I/O does not hold up other threads.
    // A failure is logged but not returned; the new entry then lasts until dbLoadUsers replaces
    // the table with what the database holds.
    if (!dbUpsertUser("createUser", created.user)) logRed("createUser: the user stays in memory only: " + username);
    return created;
}

// Edits the entry in memory under the lock, then stores a copy of it once the lock is released. A
// user unknown to the in-memory table is refused, even if the database has a row. When the write
// fails the caller gets an error, while memory keeps the edit until the next reload.
Result<> adminUpdateUser(const std::string& username, const std::string& roleid, const std::string& firstname,
                         const std::string& lastname) {
    User updated;
    {
        auto lock = lockStateExclusive();
        int index = indexOfUser(username);
        if (index < 0) return fail("username " + username + " is invalid.");
        User& user = users[static_cast<size_t>(index)];
        user.Ver = rfc3339Now();
        user.Roleid = roleid;
        user.Firstname = firstname;
        user.Lastname = lastname;
        // The display name is derived anew from the two parts, so "Ann" and "Lee" give "Ann Lee"
        // and a display name set earlier is replaced.
        user.Name = firstname + " " + lastname;
        // `user` refers into the table and may be used only under the lock; this copy is what the
        // database write below works from.
        updated = user;
    }
    Log(DEBUG, "adminUpdateUser:", username);
    if (auto stored = upsertUser(kUpsertUserAdminFields, "adminUpdateUser", updated); !stored) {
        logRed(stored.error().message);
        return fail("dbUpsertUser failed " + username + ".");
    }
    return {};
}

// The order matters: read the bindings, tell the devices, remove the bindings, then remove the
// user. Devices are found through the user's extensions, so the bindings must still be known when
// the messages go out. If they cannot be read, the function returns before anything has changed.
Result<> deleteUser(const std::string& username) {
    Log(DEBUG, "deleteUser:", username);
    auto bindings = findAllUserExtensions(username);
    if (!bindings) {
        logRed("deleteUser: cannot read the extensions of " + username + ": " + bindings.error().message);
        return std::unexpected(bindings.error());
    }

    const UserStoreHooks hooks = userStoreHooks();
    std::string hostname;
    {
        // Held just long enough to copy the host name. The hooks and store functions called
        // further down must not run under this lock, as several of them take it themselves.
        auto lock = lockStateShared();
        hostname = coreState().hostname;
    }
    const std::string message = disjoinedMessage(hostname);

    int sent = 0;
    for (const auto& binding : *bindings) {
        // The hook replaces the registrations table when one is installed; otherwise the table
        // itself is searched.
        auto registrations = hooks.findRegistrationsByExten ? hooks.findRegistrationsByExten(binding.Extension)
                                                            : registrationsOfExtension(binding.Extension);
        for (const auto& registration : registrations) {
            // An extension may be registered by other users too, and their devices must not be
            // told that they were removed.
            if (registration.username != username) continue;
            if (hooks.sendTextToDeviceToken) sent += hooks.sendTextToDeviceToken(registration.deviceToken, message);
        }
    }
    Log(DEBUG, "deleteUser: DISJOINED messages sent:", sent);
    // The push notification is a fallback for when no device was reached directly. One successful
    // send is enough to skip it; with no send hook installed `sent` stays 0 and the push is tried.
    if (sent == 0) {
        const std::map<std::string, std::string> data = {{"type", "DISJOINED"}};
        if (hooks.pushNotifyData) hooks.pushNotifyData(username, data);
    }

    // Takes the state lock itself, so it has to stay outside the locked block that follows.
    deleteUserExtensions(username);

    bool removed = false;
    {
        auto lock = lockStateExclusive();
        // Looked up afresh under the exclusive lock, because the table may have changed while the
        // messages were being sent.
        int index = indexOfUser(username);
        if (index >= 0) {
            users.erase(users.begin() + index);
            removed = true;
        }
    }
    // Runs with the lock released. dbDeleteUser deletes the binding rows as well, which covers the
    // case where deleteUserExtensions did nothing because its in-memory table was empty.
    if (removed) dbDeleteUser(username);
    else Log(DEBUG, "deleteUser: not in memory, its row stays:", username);
    return {};
}

// The record is a copy and changing it does not change the table. The index is a snapshot: once
// the lock is released, a deletion or a reload can make it point at another user or past the end.
std::optional<IndexedUser> findUser(const std::string& username) {
    auto lock = lockStateShared();
    int index = indexOfUser(username);
    if (index < 0) return std::nullopt;
    return IndexedUser{index, users[static_cast<size_t>(index)]};
}

std::vector<User> allUsers() {
    auto lock = lockStateShared();
    // The returned vector is copied before the lock is released, so the caller can walk it without
    // locking.
    return users;
}

size_t userCount() {
    auto lock = lockStateShared();
    return users.size();
}

// Compares role ids exactly and lists the names in table order; an unknown role gives an empty
// list. Only memory is consulted, unlike isInrole, which asks the database.
std::vector<std::string> usernamesWithRole(const std::string& roleid) {
    std::vector<std::string> names;
    auto lock = lockStateShared();
    for (const auto& user : users)
        if (user.Roleid == roleid) names.push_back(user.Username);
    return names;
}

bool isKnownUsername(const std::string& username) {
    auto lock = lockStateShared();
    return indexOfUser(username) >= 0;
}

// Reads and converts all rows without the lock and takes it only to swap the finished table in. A
// failed query returns early and leaves the old table in use; a single unreadable row is skipped
// without failing the load.
Result<> dbLoadUsers() {
    Log(DEBUG, "dbLoadUsers");
    logYellow(kSelectAllColumns);
    auto rows = dbQuery(kSelectAllColumns);
    if (!rows) {
        logRed("FAILED dbLoadUsers: " + rows.error().message);
        return std::unexpected(rows.error());
    }
    std::vector<User> loaded;
    loaded.reserve(rows->size());
    for (const auto& row : *rows) {
        // A NULL where a value is expected makes the row unreadable, like a bad number.
        std::optional<User> u = userFromRow(row, Columns::All, NullColumn::Unreadable);
        if (!u) {
            logRed("dbLoadUsers: skipping a row that cannot be read");
            continue;
        }
        loaded.push_back(std::move(*u));
    }
    // Taken before the move below, after which `loaded` can no longer be relied on for its size.
    size_t count = loaded.size();
    {
        auto lock = lockStateExclusive();
        // Replaces the table as a whole, so entries that existed only in memory disappear and
        // indexes handed out earlier lose their meaning.
        users = std::move(loaded);
    }
    Log(DEBUG, "dbLoadUsers: users loaded:", count);
    return {};
}

Result<> dbUpsertUser(const std::string& caller, const User& user) { return upsertUser(kUpsertUser, caller, user); }

// Clears the rows that mention the user, as owner, blocker, blocked, sender or receiver, before
// the users row itself. Results are discarded, so a failing statement does not stop those after
// it. The in-memory table is left to the caller.
void dbDeleteUser(const std::string& username) {
    Log(DEBUG, "dbDeleteUser:", username);
    (void)execTraced("DELETE FROM userextensions WHERE username = ?", {username});
    (void)execTraced("DELETE FROM blockedusers WHERE blockedby = ? OR blockeduser = ?", {username, username});
    (void)execTraced("DELETE FROM messages WHERE `from` = ? OR `to` = ?", {username, username});
    (void)execTraced("DELETE FROM inbox WHERE `from` = ? OR `to` = ?", {username, username});
    (void)execTraced("DELETE FROM users WHERE username = ?", {username});
}

// Reads the profile columns from the database, not from memory. A missing user is a NotFound error
// here, whereas dbGetUserProfile reports it as success with nothing; a NULL column reads as empty
// here and is an error there.
Result<User> dbGetUser(const std::string& username) {
    logYellow(kSelectProfile);
    auto rows = dbQuery(kSelectProfile, {username});
    if (!rows) {
        logRed("FAILED dbGetUser: " + rows.error().message);
        return std::unexpected(rows.error());
    }
    if (rows->empty()) {
        Log(DEBUG, "dbGetUser: no such user:", username);
        return fail(ErrorKind::NotFound, "no user named " + username);
    }
    std::optional<User> u = userFromRow(rows->front(), Columns::Profile, NullColumn::AsEmpty);
    if (!u) {
        logRed("dbGetUser: the row cannot be read: " + username);
        return fail("the users row of " + username + " cannot be read");
    }
    return *u;
}

// Three outcomes to tell apart: an error for a failed query or unreadable row, an empty optional
// for no such user, and otherwise the record.
Result<std::optional<User>> dbGetUserProfile(const std::string& username) {
    auto rows = queryTraced(kSelectProfile, {username});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    std::optional<User> u = userFromRow(rows->front(), Columns::Profile, NullColumn::Unreadable);
    if (!u) return fail("cannot read users row of " + username);
    return u;
}

// A failed query answers no, so a caller cannot tell a database error from a missing role except
// by the log.
bool isInrole(const std::string& username, const std::string& roleid) {
    constexpr std::string_view statement = "SELECT username FROM users WHERE username = ? AND roleid = ?";
    auto rows = dbQuery(statement, {username, roleid});
    if (!rows) {
        logRed("FAILED isInrole: " + rows.error().message);
        return false;
    }
    return !rows->empty();
}

// Selects rows by e-mail address, not by the old user name, and changes the database only; the
// in-memory table shows the new name after the next dbLoadUsers.
void dbUpdateUsername(const std::string& email, const std::string& newUsername) {
    Log(DEBUG, "dbUpdateUsername to", newUsername);
    (void)execTraced("UPDATE users SET username = ? WHERE email = ?", {newUsername, email});
}

// Counts a missed call for each user bound to the extension, at most once in a row per call id.
// With missed 2 and last id "a", a call "b" makes it 3 and stores "b"; a repeated "b" then matches
// no row and the count stays 3. The counter in memory is not touched.
void dbUpdateUserMissedCall(const std::string& exten, const std::string& callerNumber, const std::string& uniqueId) {
    // `<=>` so that a NULL misseduniqueid still counts as different.
    constexpr std::string_view statement =
        "UPDATE users SET missed = missed + 1, misseduniqueid = ? "
        "WHERE username = ? AND NOT (misseduniqueid <=> ?)";
    std::vector<UserExtension> bound;
    // allUserExtensions returns a copy of the table, so entries can be moved out of it and the
    // updates below run without the state lock.
    for (auto& binding : allUserExtensions())
        if (binding.Extension == exten) bound.push_back(std::move(binding));
    Log(DEBUG, "dbUpdateUserMissedCall: extension", exten, "bindings:", bound.size());
    for (const auto& binding : bound) (void)execTraced(statement, {uniqueId, binding.Username, uniqueId});
}

// Resets both counters in one statement when both are asked for. The new values reach only the
// database; the record in memory keeps its old counts until a reload.
Result<> dbResetUserCounters(const std::string& username, CounterReset reset) {
    const char* sql = reset.missed && reset.unreadMessages
                          ? "UPDATE users SET missed = 0, unreadmessages = 0 WHERE username = ?"
                      : reset.missed         ? "UPDATE users SET missed = 0 WHERE username = ?"
                      : reset.unreadMessages ? "UPDATE users SET unreadmessages = 0 WHERE username = ?"
                                             : nullptr;
    // Neither counter was chosen: success, without a trip to the database.
    if (!sql) return {};
    return withoutCount(execTraced(sql, {username}));
}

// An unknown user gives success with nothing, kept apart from a failed read. The token and its
// expiry come from the database because the in-memory load does not select them.
Result<std::optional<UserApiToken>> dbGetUserApiToken(const std::string& username) {
    auto rows = queryTraced("SELECT apitoken, apitokenexpire FROM users WHERE username = ?", {username});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    auto texts = readTextColumns(rows->front(), 2, "users");
    if (!texts) return std::unexpected(texts.error());
    return UserApiToken{(*texts)[0], (*texts)[1]};
}

Result<std::vector<DirectoryUser>> dbDirectoryUsers(const std::string& me, long long limit, long long skip) {
    // A block stored twice must not list the user twice, hence EXISTS rather than a join.
    static constexpr std::string_view sql =
        "SELECT u.username, u.name, u.firstname, u.lastname, u.phonenumber, u.photo, u.roleid, u.status, u.missed, "
        "u.unreadmessages, u.homepageurl, u.ver, "
        "IF(EXISTS(SELECT 1 FROM blockedusers b WHERE b.blockeduser = u.username AND b.blockedby = ?), ?, '') "
        "FROM users u ORDER BY u.name ASC LIMIT ? OFFSET ?";
    // The parameters follow the marks in the text: the first `me` selects blocks made by this
    // user, the second is the value returned for a match. If "ann" has blocked "bob", bob's row
    // carries "ann" as blockedby and a user she has not blocked carries "".
    auto rows = queryTraced(sql, {me, me, limit, skip});
    if (!rows) return std::unexpected(rows.error());
    std::vector<DirectoryUser> listed;
    for (const DbRow& row : *rows) {
        auto t = readTextColumns(row, 13, "users");
        auto status = row.integer(7), missed = row.integer(8), unread = row.integer(9);
        // An unreadable row is left out rather than failing the page, so a page may hold fewer
        // than `limit` users even when more follow.
        if (!t || !status || !missed || !unread) continue;
        std::vector<std::string>& c = *t;
        DirectoryUser d;
        // The indexes follow the SELECT list. Positions 7 to 9 are missing from the text moves
        // because they are the numbers read above; reordering the SELECT means changing both.
        d.user.Username = std::move(c[0]);
        d.user.Name = std::move(c[1]);
        d.user.Firstname = std::move(c[2]);
        d.user.Lastname = std::move(c[3]);
        d.user.Phonenumber = std::move(c[4]);
        d.user.Photo = std::move(c[5]);
        d.user.Roleid = std::move(c[6]);
        d.user.Status = *status;
        d.user.Missed = *missed;
        d.user.Unreadmessages = *unread;
        d.user.Homepageurl = std::move(c[10]);
        d.user.Ver = std::move(c[11]);
        d.blockedby = std::move(c[12]);
        listed.push_back(std::move(d));
    }
    return listed;
}

// ---- The administrator's pages (statements without traces) ----

namespace {

// The User record of the console's list and edit statements: username, name,
// firstname, lastname, email, phonenumber, roleid, status, then photo and homepageurl
// when selected. NULL reads as empty, a status that is no number as 0.
User consoleUser(const DbRow& row) {
    // Depends on the column order shared by the statements of dbUsersPage and dbGetUserDetails.
    // The page statement selects eight columns, so positions 8 and 9 have a value only for
    // dbGetUserDetails.
    User u;
    u.Username = row.textOrEmpty(0);
    u.Name = row.textOrEmpty(1);
    u.Firstname = row.textOrEmpty(2);
    u.Lastname = row.textOrEmpty(3);
    u.Email = row.textOrEmpty(4);
    u.Phonenumber = row.textOrEmpty(5);
    u.Roleid = row.textOrEmpty(6);
    u.Status = row.integer(7).value_or(0);
    u.Photo = row.textOrEmpty(8);
    u.Homepageurl = row.textOrEmpty(9);
    return u;
}

}  // namespace

Result<std::vector<User>> dbUsersPage(const std::string& search, long long limit, long long offset) {
    static constexpr std::string_view selectPage =
        "SELECT username, name, firstname, lastname, email, phonenumber, roleid, status FROM users LIMIT ? OFFSET ?";
    static constexpr std::string_view searchPage =
        "SELECT username, name, firstname, lastname, email, phonenumber, roleid, status FROM users "
        "WHERE username LIKE ? LIMIT ? OFFSET ?";
    // A search matches anywhere in the user name: "an" becomes "%an%" and finds "joanna". An empty
    // search uses the statement without a WHERE clause.
    auto rows = search.empty() ? dbQuery(selectPage, {limit, offset})
                               : dbQuery(searchPage, {"%" + search + "%", limit, offset});
    if (!rows) return std::unexpected(rows.error());
    std::vector<User> listed;
    listed.reserve(rows->size());
    for (const DbRow& row : *rows) listed.push_back(consoleUser(row));
    return listed;
}

// Asks the database rather than the in-memory table, so names added by dbAddUser since the last
// load are seen too.
Result<bool> dbUsernameTaken(const std::string& username) {
    auto rows = dbQuery("SELECT COUNT(*) FROM users WHERE username = ?", {username});
    if (!rows) return std::unexpected(rows.error());
    return countedAny(*rows);
}

// Writes the database only; findUser and the other in-memory look-ups know the user after the next
// dbLoadUsers. The values must stay in the order of the column list.
Result<> dbAddUser(const User& u) {
    static constexpr std::string_view sql =
        "INSERT INTO users (username, name, firstname, lastname, email, phonenumber, roleid, status, photo, "
        "homepageurl) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    return withoutCount(dbExec(sql, {u.Username, u.Name, u.Firstname, u.Lastname, u.Email, u.Phonenumber, u.Roleid,
                                     static_cast<long long>(u.Status), u.Photo, u.Homepageurl}));
}

Result<std::optional<User>> dbGetUserDetails(const std::string& username) {
    static constexpr std::string_view sql =
        "SELECT username, name, firstname, lastname, email, phonenumber, roleid, status, photo, homepageurl "
        "FROM users WHERE username = ?";
    auto rows = dbQuery(sql, {username});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return consoleUser(rows->front());
}

// An empty Photo means keep the stored one, so this call cannot clear a photo. The user name only
// selects the row and is not changed.
Result<> dbUpdateUserDetails(const User& u) {
    static constexpr std::string_view keepPhoto =
        "UPDATE users SET name = ?, firstname = ?, lastname = ?, email = ?, phonenumber = ?, roleid = ?, status = ?, "
        "homepageurl = ? WHERE username = ?";
    static constexpr std::string_view withPhoto =
        "UPDATE users SET name = ?, firstname = ?, lastname = ?, email = ?, phonenumber = ?, roleid = ?, status = ?, "
        "homepageurl = ?, photo = ? WHERE username = ?";
    DbParams params = {u.Name,   u.Firstname, u.Lastname, u.Email, u.Phonenumber,
                       u.Roleid, static_cast<long long>(u.Status), u.Homepageurl};
    // Parameter order follows the statement: the photo goes after homepageurl and before the user
    // name of the WHERE clause. That makes 9 parameters without a photo and 10 with one, and the
    // same test must pick the statement below.
    if (!u.Photo.empty()) params.emplace_back(u.Photo);
    params.emplace_back(u.Username);
    return withoutCount(dbExec(u.Photo.empty() ? keepPhoto : withPhoto, params));
}

// Removes just the users row. Bindings, blocks and messages stay, unlike with dbDeleteUser, and so
// does the entry in memory.
Result<> dbDeleteUserRow(const std::string& username) {
    return withoutCount(dbExec("DELETE FROM users WHERE username=?", {username}));
}

// Matches the start of the name, so "jo" becomes "jo%", and returns at most 10 names. A NULL user
// name is skipped.
Result<std::vector<std::string>> dbUsernamesWithPrefix(const std::string& prefix) {
    auto rows = dbQuery("SELECT username FROM users WHERE username LIKE ? LIMIT 10", {prefix + "%"});
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> names;
    for (const DbRow& row : *rows)
        if (const auto& name = row.text(0)) names.push_back(*name);
    return names;
}

bool usernameInputValidation(const std::string& name) {
    // Counts bytes, not characters, so a short name with multi-byte letters can pass; no upper
    // limit or character set is checked here.
    if (name.size() >= 3) return true;
    Log(DEBUG, "usernameInputValidation: user name too short");
    return false;
}

bool emailInputValidation(const std::string& address) {
    if (address.empty()) {
        Log(DEBUG, "emailInputValidation: empty e-mail address");
        return false;
    }
    size_t at = address.find('@');
    if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) {
        Log(DEBUG, "emailInputValidation: e-mail address without exactly one @");
        return false;
    }
    // Needs at least one byte before the @ and two after it. For "a@b" the domain length is 3 - 1
    // - 1 = 1 and the address is refused; "a@bc" passes. The domain is not otherwise examined, so
    // no dot is required.
    if (at == 0 || address.size() - at - 1 < 2) {
        Log(DEBUG, "emailInputValidation: e-mail address with a short local part or domain");
        return false;
    }
    return true;
}

// Accepts an optional sign and decimal digits with a value from 0 to 999999999. Leading zeros do
// not count against the limit, and spaces are refused.
bool extensionInputValidation(const std::string& text) {
    constexpr long long kMax = 999999999;
    size_t i = 0;
    bool negative = false;
    // The increment steps over the sign while comparing it, so the digits start at `i` for "+12",
    // "-12" and "12" alike.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Catches both the empty text and a lone sign, which would otherwise pass as the value 0.
    if (i == text.size()) {
        Log(DEBUG, "extensionInputValidation: not a number");
        return false;
    }
    long long value = 0;
    // Runs to the end even once the value is too large, so a stray letter is still reported as not
    // a number. The value stops growing after it passes kMax and reaches at most 999999999 * 10 +
    // 9 = 9999999999, which fits a long long.
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') {
            Log(DEBUG, "extensionInputValidation: not a number");
            return false;
        }
        // Stop before overflowing; anything past the maximum fails anyway.
        if (value <= kMax) value = value * 10 + (c - '0');
    }
    // "-0" passes because its value is 0, while "-5" is refused for its sign and "1000000000" for
    // exceeding kMax by one.
    if ((negative && value != 0) || value > kMax) {
        Log(DEBUG, "extensionInputValidation: number out of range");
        return false;
    }
    return true;
}
