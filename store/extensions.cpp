// The Extension record, the in-memory `extensions` table and the statements on the
// `extensions` database table.
#include "store/extensions.h"

#include "core/log.h"
#include "core/state.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/sql_trace.h"

#include <string_view>
#include <unordered_map>

using namespace sqltrace;

namespace {

// Guarded by the state lock. The index holds the position of the first entry of each
// number: GET_EXTENSION and the sync look numbers up many times over a large table.
std::vector<Extension> extensionsTable;
std::unordered_map<std::string, size_t> extensionPositions;

// Rebuilds the positions from the table, as needed once entries were removed or the whole table
// was replaced. try_emplace ignores a number it already has: for the numbers 100, 200, 100 the
// index holds 100 at 0 and 200 at 1. The caller must hold the state lock exclusively.
void reindexExtensionsLocked() {
    extensionPositions.clear();
    extensionPositions.reserve(extensionsTable.size());
    for (size_t i = 0; i < extensionsTable.size(); ++i) extensionPositions.try_emplace(extensionsTable[i].Number, i);
}

// Shared by both to_json overloads, so the two JSON types get the same seventeen members. Whatever
// json held before is dropped. The secret is written in clear; text meant for a log has to come
// from extensionTraceText.
template <class JsonType>
void writeExtension(JsonType& json, const Extension& e) {
    json = JsonType::object();
    json["number"] = e.Number;
    json["displayname"] = e.Displayname;
    json["email"] = e.Email;
    json["status"] = e.Status;
    json["contacts"] = e.Contacts;
    json["source"] = e.Source;
    json["secret"] = e.Secret;
    json["devicetype"] = e.Devicetype;
    json["public"] = e.Public;
    json["webrtc"] = e.Webrtc;
    json["media_encryption"] = e.Mediaencryption;
    json["direct_media"] = e.Directmedia;
    json["canblock"] = e.Canblock;
    json["canunlist"] = e.Canunlist;
    json["canaddlist"] = e.Canaddlist;
    json["candial"] = e.Candial;
    json["ver"] = e.Ver;
}

// Reads as empty when json isn't an object, the key is missing or the value isn't a string, so a
// number 5 gives empty text and not "5".
template <class JsonType>
std::string textMember(const JsonType& json, const char* key) {
    if (!json.is_object()) return {};
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return {};
    return found->template get<std::string>();
}

// Assigns all seventeen fields whether or not their members are present: reading an object that
// holds only "number" into a filled record empties the other sixteen. The keys must stay the same
// as in writeExtension for a record to survive the round trip.
template <class JsonType>
void readExtension(const JsonType& json, Extension& e) {
    e.Number = textMember(json, "number");
    e.Displayname = textMember(json, "displayname");
    e.Email = textMember(json, "email");
    e.Status = textMember(json, "status");
    e.Contacts = textMember(json, "contacts");
    e.Source = textMember(json, "source");
    e.Secret = textMember(json, "secret");
    e.Devicetype = textMember(json, "devicetype");
    e.Public = textMember(json, "public");
    e.Webrtc = textMember(json, "webrtc");
    e.Mediaencryption = textMember(json, "media_encryption");
    e.Directmedia = textMember(json, "direct_media");
    e.Canblock = textMember(json, "canblock");
    e.Canunlist = textMember(json, "canunlist");
    e.Canaddlist = textMember(json, "canaddlist");
    e.Candial = textMember(json, "candial");
    e.Ver = textMember(json, "ver");
}

std::unexpected<Error> deadlineExceeded() { return fail(ErrorKind::TimedOut, "context deadline exceeded"); }

// Runs one statement about one extension and puts its number in front of the error text. Only the
// SQL with its question marks is given to traceStatement, so a secret among the parameters isn't
// passed to it.
Result<> upsertExtension(const DbContext& context, std::string_view sql, const DbParams& params,
                         const std::string& number) {
    traceStatement(sql);
    // An expired context skips dbExec but takes the same path as a database failure, so it is
    // traced and reported with the number too.
    Result<uint64_t> done = context.expired() ? Result<uint64_t>(deadlineExceeded()) : dbExec(sql, params);
    if (!done) {
        traceFailed(sql, done.error());
        return fail("upsert extension " + quoteText(number) + ": " + done.error().message);
    }
    return {};
}

}  // namespace

void to_json(OrderedJson& json, const Extension& extension) { writeExtension(json, extension); }
void to_json(Json& json, const Extension& extension) { writeExtension(json, extension); }
void from_json(const OrderedJson& json, Extension& extension) { readExtension(json, extension); }
void from_json(const Json& json, Extension& extension) { readExtension(json, extension); }

// Cuts from the first opening bracket through the last closing one. In "Ann <100>" these are at 4
// and 8, so five characters go and "Ann " is left with its space. Text without both brackets, or
// with the last closing one before the first opening one, comes back unchanged.
std::string displaynameWithoutBrackets(std::string displayname) {
    size_t open = displayname.find('<');
    if (open == std::string::npos) return displayname;
    size_t close = displayname.rfind('>');
    if (close == std::string::npos || close < open) return displayname;
    displayname.erase(open, close - open + 1);
    return displayname;
}

// Masks a copy, so the caller's record keeps its secret. An empty secret stays empty, which lets
// the log show whether one was set.
std::string extensionTraceText(const Extension& extension) {
    Extension masked = extension;
    if (!masked.Secret.empty()) masked.Secret = "***";
    return encodeJson(OrderedJson(masked));
}

const std::vector<Extension>& extensionsLocked() { return extensionsTable; }

// The pointer leads into the vector, so an append, an erase or a reload can leave it dangling: use
// it only under the lock held for the lookup, and hold that lock exclusively to write through it.
// Number must not be changed this way, as the index would still hold the old one.
Extension* findExtensionLocked(const std::string& number) {
    auto found = extensionPositions.find(number);
    return found == extensionPositions.end() ? nullptr : &extensionsTable[found->second];
}

Extension& appendExtensionLocked(Extension extension) {
    // Must come before the emplace_back: size() is still the position the new entry will get, and
    // Number hasn't been moved away yet. If the number is already indexed, the entry is added but
    // lookups go on finding the earlier one.
    extensionPositions.try_emplace(extension.Number, extensionsTable.size());
    return extensionsTable.emplace_back(std::move(extension));
}

void eraseExtensionsLocked(const std::function<bool(const Extension&)>& remove) {
    // Removing an entry moves the later ones down, so their positions are wrong until the index is
    // rebuilt; when nothing matched, that work is spared.
    if (std::erase_if(extensionsTable, remove) > 0) reindexExtensionsLocked();
}

void clearExtensionsLocked() {
    extensionsTable.clear();
    extensionPositions.clear();
}

std::optional<Extension> findExtension(const std::string& number) {
    auto lock = lockStateShared();
    // Copied while the lock is held, so the caller may keep the result after it is released.
    if (const Extension* entry = findExtensionLocked(number)) return *entry;
    return std::nullopt;
}

std::vector<Extension> allExtensions() {
    auto lock = lockStateShared();
    return extensionsTable;
}

size_t extensionCount() {
    auto lock = lockStateShared();
    return extensionsTable.size();
}

// Replaces the in-memory table with the database rows. Everything is read and converted before the
// lock is taken, so nobody waits for the query on it, and a failed query or unreadable row leaves
// the old table as it was. Fields outside the SELECT, such as Email and Devicetype, aren't filled
// in.
Result<> dbLoadExtensions() {
    static constexpr std::string_view sql =
        "SELECT number, displayname, status, contacts, source, secret, public, ver FROM extensions";
    traceStatement(sql);
    auto rows = dbQuery(sql);
    if (!rows) {
        traceFailed(sql, rows.error());
        return std::unexpected(rows.error());
    }
    std::vector<Extension> loaded;
    loaded.reserve(rows->size());
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 8, "extensions");
        if (!columns) {
            traceFailed(sql, columns.error());
            return std::unexpected(columns.error());
        }
        Extension e;
        e.Number = std::move((*columns)[0]);
        e.Displayname = std::move((*columns)[1]);
        e.Status = std::move((*columns)[2]);
        e.Contacts = std::move((*columns)[3]);
        e.Source = std::move((*columns)[4]);
        e.Secret = std::move((*columns)[5]);
        e.Public = std::move((*columns)[6]);
        e.Ver = std::move((*columns)[7]);
        loaded.push_back(std::move(e));
    }
    // Taken now because the list is moved into the table before the log line needs its size.
    size_t count = loaded.size();
    {
        // Table and index change under one exclusive lock, so no reader holding the lock can look
        // up an old position in the new table.
        auto lock = lockStateExclusive();
        extensionsTable = std::move(loaded);
        reindexExtensionsLocked();
    }
    Log(DEBUG, "dbLoadExtensions: loaded", count, "extensions");
    return {};
}

// An existing row changes only in displayname, status, contacts and ver, and keeps its secret,
// source and permissions. Contacts goes through utf8Prefix with the width limit, so the stored
// text can be shorter than the record's.
Result<> dbUpsertExtension(const DbContext& context, const Extension& extension) {
    static constexpr std::string_view sql =
        "INSERT INTO extensions (number, displayname, status, contacts, ver) VALUES (?, ?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE displayname = VALUES(displayname), status = VALUES(status), "
        "contacts = VALUES(contacts), ver = VALUES(ver)";
    return upsertExtension(context, sql,
                           {extension.Number, extension.Displayname, extension.Status,
                            std::string(utf8Prefix(extension.Contacts, extensionContactsWidth)), extension.Ver},
                           extension.Number);
}

// The counterpart of dbUpsertExtension for the settings: status, contacts, source, ver, email and
// devicetype aren't named, so an existing row keeps them.
Result<> dbUpsertExtensionAdmin(const DbContext& context, const Extension& extension) {
    static constexpr std::string_view sql =
        "INSERT INTO extensions (number, displayname, secret, webrtc, media_encryption, direct_media, public, "
        "canblock, canunlist, canaddlist, candial) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE displayname = VALUES(displayname), secret = VALUES(secret), "
        "webrtc = VALUES(webrtc), media_encryption = VALUES(media_encryption), "
        "direct_media = VALUES(direct_media), public = VALUES(public), canblock = VALUES(canblock), "
        "canunlist = VALUES(canunlist), canaddlist = VALUES(canaddlist), candial = VALUES(candial)";
    Log(DEBUG, "dbUpsertExtensionAdmin:", extensionTraceText(extension));
    return upsertExtension(context, sql,
                           {extension.Number, extension.Displayname, extension.Secret, extension.Webrtc,
                            extension.Mediaencryption, extension.Directmedia, extension.Public, extension.Canblock,
                            extension.Canunlist, extension.Canaddlist, extension.Candial},
                           extension.Number);
}

Result<> dbSetExtensionSourceSecret(const DbContext& context, const std::string& number, const std::string& source,
                                    const std::string& secret) {
    static constexpr std::string_view sql = "UPDATE extensions SET source = ?, secret = ? WHERE number = ?";
    // The secret is left out of this line on purpose of the log; only the number and source are
    // written.
    Log(DEBUG, "dbSetExtensionSourceSecret:", number, source);
    // The statement is a plain UPDATE, so an unknown number creates no row and is no error, though
    // a failure still reads "upsert extension".
    return upsertExtension(context, sql, {source, secret, number}, number);
}

// Removes the database row only; the in-memory entry stays until eraseExtensionsLocked or a reload
// drops it.
Result<> dbDeleteExtension(const std::string& number) {
    static constexpr std::string_view sql = "DELETE FROM extensions WHERE number = ?";
    return withoutCount(execTraced(sql, {number}));
}

// Deletes the rows whose ver differs from the given one, except the numbers in keep. With two
// numbers to keep, the condition ends in NOT IN (?, ?) and there are three parameters, ver first.
// A row whose ver is NULL isn't matched by the comparison and stays.
Result<> dbDeleteExtensionsWithOldVersion(const DbContext& context, const std::string& ver,
                                          const std::vector<std::string>& keep) {
    std::string sql = "DELETE FROM extensions WHERE ver <> ?";
    DbParams params{ver};
    // An empty list must leave the clause out, since NOT IN with empty parentheses isn't valid in
    // MySQL.
    if (!keep.empty()) {
        sql += " AND number NOT IN (";
        for (size_t i = 0; i < keep.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
            params.emplace_back(keep[i]);
        }
        sql += ")";
    }
    traceStatement(sql);
    Result<uint64_t> deleted = context.expired() ? Result<uint64_t>(deadlineExceeded()) : dbExec(sql, params);
    if (!deleted) {
        traceFailed(sql, deleted.error());
        return fail("delete stale extensions (ver != " + quoteText(ver) + "): " + deleted.error().message);
    }
    // Seen whatever the log threshold is.
    if (*deleted > 0)
        writeStdoutLine("deleted " + std::to_string(*deleted) + " stale extensions (ver != " + ver + ")");
    return {};
}
