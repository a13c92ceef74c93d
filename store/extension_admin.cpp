/*
 * Runs single statements on the extensions table and turns the rows into Extension records or a
 * plain list of numbers. The record reads take columns by position, so a SELECT list, the count
 * given to readTextColumns and the moves after it must change together. The writes give back no
 * row count, so success doesn't tell a caller whether a row matched. Those that take a DbContext
 * look at its deadline once, before the statement is sent.
 */
#include "store/extension_admin.h"

#include "core/log.h"
#include "store/db.h"
#include "store/sql_trace.h"

using namespace sqltrace;

Result<std::vector<Extension>> dbListExtensionsAdmin() {
    static constexpr std::string_view sql =
        "SELECT number, displayname, status, contacts, source, secret, devicetype, public, canblock, canunlist, "
        "canaddlist, candial, ver FROM extensions";
    auto rows = queryTraced(sql, {});
    if (!rows) return fail("Query error: " + rows.error().message);
    std::vector<Extension> list;
    list.reserve(rows->size());
    for (const DbRow& row : *rows) {
        // Index 0 is the first name in the SELECT list and index 12 the last, ver, which makes 13
        // columns. One row that can't be read ends the call, and the rows already collected are
        // dropped.
        auto c = readTextColumns(row, 13, "extensions");
        if (!c) return fail("Scan error: " + c.error().message);
        Extension e;
        e.Number = std::move((*c)[0]);
        e.Displayname = std::move((*c)[1]);
        e.Status = std::move((*c)[2]);
        e.Contacts = std::move((*c)[3]);
        e.Source = std::move((*c)[4]);
        e.Secret = std::move((*c)[5]);
        e.Devicetype = std::move((*c)[6]);
        e.Public = std::move((*c)[7]);
        e.Canblock = std::move((*c)[8]);
        e.Canunlist = std::move((*c)[9]);
        e.Canaddlist = std::move((*c)[10]);
        e.Candial = std::move((*c)[11]);
        e.Ver = std::move((*c)[12]);
        list.push_back(std::move(e));
    }
    return list;
}

Result<std::optional<Extension>> dbFindExtensionAdmin(const std::string& number) {
    static constexpr std::string_view sql =
        "SELECT number, displayname, secret, email, devicetype, public, webrtc, canblock, canunlist, canaddlist, "
        "candial FROM extensions WHERE number = ?";
    auto rows = queryTraced(sql, {number});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    // webrtc is selected here and status, contacts and source are not, so canblock is index 7 and
    // not 8 as in dbListExtensionsAdmin; the moves can't be copied from one function to the other.
    auto c = readTextColumns(rows->front(), 11, "extensions");
    if (!c) return std::unexpected(c.error());
    Extension e;
    e.Number = std::move((*c)[0]);
    e.Displayname = std::move((*c)[1]);
    e.Secret = std::move((*c)[2]);
    e.Email = std::move((*c)[3]);
    e.Devicetype = std::move((*c)[4]);
    e.Public = std::move((*c)[5]);
    e.Webrtc = std::move((*c)[6]);
    e.Canblock = std::move((*c)[7]);
    e.Canunlist = std::move((*c)[8]);
    e.Canaddlist = std::move((*c)[9]);
    e.Candial = std::move((*c)[10]);
    return e;
}

Result<> dbInsertExtensionNumber(const std::string& number) {
    // Setting number to itself gives the duplicate case an update that changes nothing, so an
    // existing row keeps its other columns and the call still succeeds.
    return withoutCount(
        execTraced("INSERT INTO extensions (number) VALUES (?) ON DUPLICATE KEY UPDATE number = number", {number}));
}

Result<> dbUpdateExtensionAdmin(const DbContext& context, const Extension& extension) {
    static constexpr std::string_view sql =
        "UPDATE extensions SET displayname = ?, email = ?, secret = ?, webrtc = ?, media_encryption = ?, "
        "direct_media = ?, public = ?, canblock = ?, canunlist = ?, canaddlist = ?, candial = ? WHERE number = ?";
    // Logged before the deadline check, so this line alone doesn't show that the update was sent.
    Log(DEBUG, "dbUpdateExtensionAdmin:", extensionTraceText(extension));
    if (context.expired()) return fail(ErrorKind::TimedOut, "context deadline exceeded");
    // Eleven values for SET, then the number for WHERE, in the order of the question marks. Each
    // column is overwritten, so a field left empty in the record is stored empty.
    return withoutCount(execTraced(sql, {extension.Displayname, extension.Email, extension.Secret, extension.Webrtc,
                                         extension.Mediaencryption, extension.Directmedia, extension.Public,
                                         extension.Canblock, extension.Canunlist, extension.Canaddlist,
                                         extension.Candial, extension.Number}));
}

Result<> dbSetExtensionEmail(const DbContext& context, const std::string& number, const std::string& email) {
    if (context.expired()) return fail(ErrorKind::TimedOut, "context deadline exceeded");
    return withoutCount(execTraced("UPDATE extensions SET email = ? WHERE number = ?", {email, number}));
}

Result<std::vector<std::string>> dbExtensionNumbers() {
    auto rows = dbQuery("SELECT number FROM extensions ORDER BY number");
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> numbers;
    numbers.reserve(rows->size());
    for (const DbRow& row : *rows) numbers.push_back(row.textOrEmpty(0));
    return numbers;
}
