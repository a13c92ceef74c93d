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
#include <map>

using sqltrace::execTraced;

namespace {

// Guarded by the state lock.
std::vector<User> users;

constexpr std::string_view kDisjoinedFormat = "{\"type\":\"DISJOINED\",\"hostname\":\"%s\"}";

// The fifteen columns of the users table, in table order.
constexpr std::string_view kSelectAllColumns =
    "SELECT username, email, name, firstname, lastname, phonenumber, photo, roleid, status, sessionid, "
    "missed, misseduniqueid, unreadmessages, homepageurl, ver FROM users";

constexpr std::string_view kUpsertUser =
    "INSERT INTO users (username, email, name, firstname, lastname, phonenumber, photo, roleid, status, "
    "sessionid, missed, misseduniqueid, unreadmessages, homepageurl, ver) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE email = VALUES(email), name = VALUES(name), firstname = VALUES(firstname), "
    "lastname = VALUES(lastname), phonenumber = VALUES(phonenumber), photo = VALUES(photo), "
    "roleid = VALUES(roleid), status = VALUES(status), sessionid = VALUES(sessionid), "
    "missed = VALUES(missed), misseduniqueid = VALUES(misseduniqueid), "
    "unreadmessages = VALUES(unreadmessages), homepageurl = VALUES(homepageurl), ver = VALUES(ver)";

// The administrator's edit writes the whole row when it is missing, but on an
// existing row changes only what the edit changed: counters and profile columns are
// updated in the database alone between reloads, and the in-memory copy of them may
// be stale.
constexpr std::string_view kUpsertUserAdminFields =
    "INSERT INTO users (username, email, name, firstname, lastname, phonenumber, photo, roleid, status, "
    "sessionid, missed, misseduniqueid, unreadmessages, homepageurl, ver) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE name = VALUES(name), firstname = VALUES(firstname), "
    "lastname = VALUES(lastname), roleid = VALUES(roleid), ver = VALUES(ver)";

DbParams userParams(const User& u) {
    return {u.Username,
            u.Email,
            u.Name,
            u.Firstname,
            u.Lastname,
            u.Phonenumber,
            u.Photo,
            u.Roleid,
            static_cast<long long>(u.Status),
            u.Sessionid,
            static_cast<long long>(u.Missed),
            u.Misseduniqueid,
            static_cast<long long>(u.Unreadmessages),
            u.Homepageurl,
            u.Ver};
}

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

// A whole-number column into `out` (NULL reads as 0); false when it is not a number.
bool integerOf(const DbRow& row, size_t column, int64_t& out) {
    if (row.isNull(column)) {
        out = 0;
        return true;
    }
    auto value = row.integer(column);
    if (!value) return false;
    out = *value;
    return true;
}

template <class JsonType>
void writeUser(JsonType& json, const User& u) {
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

template <class JsonType>
void readText(const JsonType& json, const char* key, std::string& field) {
    auto it = json.find(key);
    if (it != json.end() && it->is_string()) field = it->template get<std::string>();
}

template <class JsonType>
void readInteger(const JsonType& json, const char* key, int64_t& field) {
    auto it = json.find(key);
    if (it != json.end() && it->is_number_integer()) field = it->template get<int64_t>();
}

template <class JsonType>
void readUser(const JsonType& json, User& u) {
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
    for (size_t i = 0; i < users.size(); ++i)
        if (users[i].Username == username) return static_cast<int>(i);
    return -1;
}

std::string disjoinedMessage(const std::string& hostname) {
    std::string text(kDisjoinedFormat);
    text.replace(text.find("%s"), 2, hostname);
    return text;
}

// The registrations table itself, for when no hook stands in for it.
std::vector<DeviceRegistrationRef> registrationsOfExtension(const std::string& exten) {
    std::vector<DeviceRegistrationRef> found;
    for (const WSRegister& registration : findAllRegisteredWithExten(exten))
        found.push_back({registration.Username, registration.Device_Token});
    return found;
}

}  // namespace

void to_json(OrderedJson& json, const User& user) { writeUser(json, user); }
void to_json(Json& json, const User& user) { writeUser(json, user); }
void from_json(const OrderedJson& json, User& user) { readUser(json, user); }
void from_json(const Json& json, User& user) { readUser(json, user); }

IndexedUser createUser(const std::string& firstname, const std::string& lastname, const std::string& name,
                       const std::string& username, const std::string& email, const std::string& roleid,
                       const std::string& photo, const std::string& phonenumber, const std::string& homepageurl) {
    IndexedUser created;
    {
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
        created = {static_cast<int>(users.size() - 1), std::move(user)};
    }
    Log(DEBUG, "createUser: new user", username);
    if (!dbUpsertUser("createUser", created.user)) logRed("createUser: the user stays in memory only: " + username);
    return created;
}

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
        user.Name = firstname + " " + lastname;
        updated = user;
    }
    Log(DEBUG, "adminUpdateUser:", username);
    if (auto stored = upsertUser(kUpsertUserAdminFields, "adminUpdateUser", updated); !stored) {
        logRed(stored.error().message);
        return fail("dbUpsertUser failed " + username + ".");
    }
    return {};
}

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
        auto lock = lockStateShared();
        hostname = coreState().hostname;
    }
    const std::string message = disjoinedMessage(hostname);

    int sent = 0;
    for (const auto& binding : *bindings) {
        auto registrations = hooks.findRegistrationsByExten ? hooks.findRegistrationsByExten(binding.Extension)
                                                            : registrationsOfExtension(binding.Extension);
        for (const auto& registration : registrations) {
            if (registration.username != username) continue;
            if (hooks.sendTextToDeviceToken) sent += hooks.sendTextToDeviceToken(registration.deviceToken, message);
        }
    }
    Log(DEBUG, "deleteUser: DISJOINED messages sent:", sent);
    if (sent == 0) {
        const std::map<std::string, std::string> data = {{"type", "DISJOINED"}};
        if (hooks.pushNotifyData) hooks.pushNotifyData(username, data);
    }

    deleteUserExtensions(username);

    bool removed = false;
    {
        auto lock = lockStateExclusive();
        int index = indexOfUser(username);
        if (index >= 0) {
            users.erase(users.begin() + index);
            removed = true;
        }
    }
    if (removed) dbDeleteUser(username);
    else Log(DEBUG, "deleteUser: not in memory, its row stays:", username);
    return {};
}

std::optional<IndexedUser> findUser(const std::string& username) {
    auto lock = lockStateShared();
    int index = indexOfUser(username);
    if (index < 0) return std::nullopt;
    return IndexedUser{index, users[static_cast<size_t>(index)]};
}

std::vector<User> allUsers() {
    auto lock = lockStateShared();
    return users;
}

size_t userCount() {
    auto lock = lockStateShared();
    return users.size();
}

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
        User u;
        // A NULL where a value is expected makes the row unreadable, like a bad number.
        bool readable = row.size() >= 15;
        for (size_t column = 0; readable && column < 15; ++column) readable = !row.isNull(column);
        if (readable) {
            u.Username = row.textOrEmpty(0);
            u.Email = row.textOrEmpty(1);
            u.Name = row.textOrEmpty(2);
            u.Firstname = row.textOrEmpty(3);
            u.Lastname = row.textOrEmpty(4);
            u.Phonenumber = row.textOrEmpty(5);
            u.Photo = row.textOrEmpty(6);
            u.Roleid = row.textOrEmpty(7);
            u.Sessionid = row.textOrEmpty(9);
            u.Misseduniqueid = row.textOrEmpty(11);
            u.Homepageurl = row.textOrEmpty(13);
            u.Ver = row.textOrEmpty(14);
            readable = integerOf(row, 8, u.Status) && integerOf(row, 10, u.Missed) &&
                       integerOf(row, 12, u.Unreadmessages);
        }
        if (!readable) {
            logRed("dbLoadUsers: skipping a row that cannot be read");
            continue;
        }
        loaded.push_back(std::move(u));
    }
    size_t count = loaded.size();
    {
        auto lock = lockStateExclusive();
        users = std::move(loaded);
    }
    Log(DEBUG, "dbLoadUsers: users loaded:", count);
    return {};
}

Result<> dbUpsertUser(const std::string& caller, const User& user) { return upsertUser(kUpsertUser, caller, user); }

void dbDeleteUser(const std::string& username) {
    Log(DEBUG, "dbDeleteUser:", username);
    (void)execTraced("DELETE FROM userextensions WHERE username = ?", {username});
    (void)execTraced("DELETE FROM blockedusers WHERE blockedby = ? OR blockeduser = ?", {username, username});
    (void)execTraced("DELETE FROM messages WHERE `from` = ? OR `to` = ?", {username, username});
    (void)execTraced("DELETE FROM inbox WHERE `from` = ? OR `to` = ?", {username, username});
    (void)execTraced("DELETE FROM users WHERE username = ?", {username});
}

std::optional<User> dbGetUser(const std::string& username) {
    constexpr std::string_view statement =
        "SELECT username, email, name, roleid, status, sessionid, missed, misseduniqueid, unreadmessages, "
        "homepageurl, ver FROM users WHERE username = ?";
    logYellow(statement);
    auto rows = dbQuery(statement, {username});
    if (!rows) {
        logRed("FAILED dbGetUser: " + rows.error().message);
        return std::nullopt;
    }
    if (rows->empty()) {
        Log(DEBUG, "dbGetUser: no such user:", username);
        return std::nullopt;
    }
    const DbRow& row = rows->front();
    User u;
    u.Username = row.textOrEmpty(0);
    u.Email = row.textOrEmpty(1);
    u.Name = row.textOrEmpty(2);
    u.Roleid = row.textOrEmpty(3);
    u.Sessionid = row.textOrEmpty(5);
    u.Misseduniqueid = row.textOrEmpty(7);
    u.Homepageurl = row.textOrEmpty(9);
    u.Ver = row.textOrEmpty(10);
    if (row.size() < 11 || !integerOf(row, 4, u.Status) || !integerOf(row, 6, u.Missed) ||
        !integerOf(row, 8, u.Unreadmessages)) {
        logRed("dbGetUser: the row cannot be read: " + username);
        return std::nullopt;
    }
    return u;
}

bool isInrole(const std::string& username, const std::string& roleid) {
    constexpr std::string_view statement = "SELECT username FROM users WHERE username = ? AND roleid = ?";
    auto rows = dbQuery(statement, {username, roleid});
    if (!rows) {
        logRed("FAILED isInrole: " + rows.error().message);
        return false;
    }
    return !rows->empty();
}

void dbUpdateUsername(const std::string& email, const std::string& newUsername) {
    Log(DEBUG, "dbUpdateUsername to", newUsername);
    (void)execTraced("UPDATE users SET username = ? WHERE email = ?", {newUsername, email});
}

void dbUpdateUserMissedCall(const std::string& exten, const std::string& callerNumber, const std::string& uniqueId) {
    // `<=>` so that a NULL misseduniqueid still counts as different.
    constexpr std::string_view statement =
        "UPDATE users SET missed = missed + 1, misseduniqueid = ? "
        "WHERE username = ? AND NOT (misseduniqueid <=> ?)";
    std::vector<UserExtension> bound;
    for (auto& binding : allUserExtensions())
        if (binding.Extension == exten) bound.push_back(std::move(binding));
    Log(DEBUG, "dbUpdateUserMissedCall: extension", exten, "bindings:", bound.size());
    for (const auto& binding : bound) (void)execTraced(statement, {uniqueId, binding.Username, uniqueId});
}

bool usernameInputValidation(const std::string& name) {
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
    if (at == 0 || address.size() - at - 1 < 2) {
        Log(DEBUG, "emailInputValidation: e-mail address with a short local part or domain");
        return false;
    }
    return true;
}

bool extensionInputValidation(const std::string& text) {
    constexpr long long kMax = 999999999;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) {
        Log(DEBUG, "extensionInputValidation: not a number");
        return false;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') {
            Log(DEBUG, "extensionInputValidation: not a number");
            return false;
        }
        // Stop before overflowing; anything past the maximum fails anyway.
        if (value <= kMax) value = value * 10 + (c - '0');
    }
    if ((negative && value != 0) || value > kMax) {
        Log(DEBUG, "extensionInputValidation: number out of range");
        return false;
    }
    return true;
}
