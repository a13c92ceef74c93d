// The statements of the `inbox` and `messages` tables.
#include "store/messages.h"

#include "store/sql_trace.h"

using namespace sqltrace;

namespace {

// An inbox has one row; the limit only bounds a table that lost its unique key.
constexpr long long inboxRowsLimit = 100;

}  // namespace

Result<ReadRows<InboxEntry>> dbInboxEntries(const std::string& inboxid) {
    static constexpr std::string_view sql =
        "SELECT id, created, username, `from`, `to`, fromname, toname, roomid, message FROM inbox "
        "WHERE id = ? ORDER BY created DESC LIMIT ?";
    auto rows = queryTraced(sql, {inboxid, inboxRowsLimit});
    if (!rows) return std::unexpected(rows.error());
    return readTextRows<InboxEntry>(*rows, 9, "inbox", [](std::vector<std::string>& t) {
        return InboxEntry{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3]), std::move(t[4]),
                          std::move(t[5]), std::move(t[6]), std::move(t[7]), std::move(t[8])};
    });
}

Result<ReadRows<StoredMessage>> dbInboxMessages(const std::string& inboxid, long long limit, long long skip) {
    // Many messages share a second; the id and recipient break ties so that the pages
    // neither repeat nor skip a message.
    static constexpr std::string_view sql =
        "SELECT id, inboxid, created, username, `from`, `to`, roomid, message FROM messages "
        "WHERE inboxid = ? ORDER BY created DESC, id DESC, `to` DESC LIMIT ? OFFSET ?";
    auto rows = queryTraced(sql, {inboxid, limit, skip});
    if (!rows) return std::unexpected(rows.error());
    return readTextRows<StoredMessage>(*rows, 8, "messages", [](std::vector<std::string>& t) {
        return StoredMessage{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3]),
                             std::move(t[4]), std::move(t[5]), std::move(t[6]), std::move(t[7])};
    });
}

Result<> dbAddMessageCopy(const MessageCopy& c) {
    // One statement inserts the inbox row or overwrites it: two messages reaching a new
    // inbox at once both land, where a look-up followed by an insert would lose one to
    // the unique key.
    static constexpr std::string_view inboxSql =
        "INSERT INTO inbox (id, created, username, `from`, `to`, fromname, toname, roomid, messageid, message) "
        "VALUES (?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE created = NOW(), "
        "username = VALUES(username), `from` = VALUES(`from`), `to` = VALUES(`to`), fromname = VALUES(fromname), "
        "toname = VALUES(toname), roomid = VALUES(roomid), messageid = VALUES(messageid), message = VALUES(message)";
    static constexpr std::string_view messageSql =
        "INSERT INTO messages (id, inboxid, created, username, `from`, `to`, roomid, message) "
        "VALUES (?, ?, NOW(), ?, ?, ?, ?, ?)";
    auto inbox = execTraced(inboxSql, {c.inboxid, c.owner, c.from, c.to, c.fromname, c.toname, c.roomid,
                                       c.messageid, c.message});
    if (!inbox) return std::unexpected(inbox.error());
    return withoutCount(execTraced(messageSql, {c.messageid, c.inboxid, c.owner, c.from, c.to, c.roomid, c.message}));
}
