// Chat messages between users. Every message is stored twice, in the sender's message
// store and in each recipient's, under one message id; the `inbox` row of a store
// summarises its latest message. A recipient hears of a new message through a live
// notice on the connections of its registered devices and through a push.
#include "api/messaging.h"

#include "cloud/relay.h"
#include "core/log.h"
#include "core/state.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "hub/ws_hub.h"
#include "store/registered.h"
#include "store/sql_trace.h"
#include "store/users.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace sqltrace;

namespace {

// An inbox has one row; the limit only bounds a table that lost its unique key.
constexpr long long inboxRowsLimit = 100;
// The app pages messages in steps of this many.
constexpr long long messagesPerPage = 25;
// A push shows a preview, not the message; the cloud service relays short bodies.
constexpr size_t pushBodyBytes = 50;
// Column widths of `messages`/`inbox` (characters): a longer text would be refused by
// the database, or cut silently by one that is not strict.
constexpr size_t messageCharacters = 512;
constexpr size_t roomidCharacters = 30;

// Exactly these 32 bytes tell an app to fetch its messages.
constexpr std::string_view newMessageNotice = R"({"type":"NEW_MESSAGE_AVAILABLE"})";

// At most `bytes` bytes of the text, never ending inside a character.
std::string cutToBytes(const std::string& text, size_t bytes) {
    size_t end = 0;
    while (end < text.size()) {
        size_t length = std::max<size_t>(1, utf8SequenceLength(text, end));
        if (end + length > bytes) break;
        end += length;
    }
    return text.substr(0, end);
}

// The live notice to the recipient's apps, then the push; the push goes out whether
// or not a live notice failed, so a device that lost its connection still hears.
// The notice is only queued on each connection: a request never waits for an app to
// read, so apps that stop reading cannot hold the workers (a connection whose queue
// overflows is closed instead).
void alertRecipient(const std::string& recipient, const std::string& message) {
    for (const WsConn& conn : openConnectionsOfUser(recipient)) {
        if (sendToConnection(conn, std::string(newMessageNotice)))
            Log(DEBUG, "NEW_MESSAGE: notice queued for", recipient, "at", conn->remoteAddress());
        else
            logRed("NEW_MESSAGE: the notice to " + recipient + " at " + conn->remoteAddress() + " failed: closed");
    }
    pushNotify(recipient, configValue("name"), cutToBytes(message, pushBodyBytes));
}

// The recipients named in `to` (separated by single spaces) that are users, in order,
// each once; the sender is not its own recipient.
std::vector<User> recipientsOf(const std::string& to, const std::string& sender) {
    std::vector<User> recipients;
    size_t start = 0;
    while (start <= to.size()) {
        size_t space = to.find(' ', start);
        if (space == std::string::npos) space = to.size();
        const std::string name = to.substr(start, space - start);
        start = space + 1;
        if (name.empty() || name == sender) continue;
        if (std::ranges::any_of(recipients, [&](const User& u) { return u.Username == name; })) continue;
        if (auto user = findUser(name)) recipients.push_back(std::move(user->user));
    }
    return recipients;
}

Json inboxItem(const std::vector<std::string>& t) {
    return Json{{"id", t[0]},       {"created", t[1]}, {"username", t[2]}, {"from", t[3]},   {"to", t[4]},
                {"fromname", t[5]}, {"toname", t[6]},  {"roomid", t[7]},   {"message", t[8]}};
}

Json messageItem(const std::vector<std::string>& t) {
    return Json{{"id", t[0]}, {"inboxid", t[1]}, {"created", t[2]}, {"username", t[3]},
                {"from", t[4]}, {"to", t[5]},    {"roomid", t[6]},  {"message", t[7]}};
}

}  // namespace

ApiReply httpInboxResponse(const std::string& username) {
    static constexpr std::string_view sql =
        "SELECT id, created, username, `from`, `to`, fromname, toname, roomid, message FROM inbox "
        "WHERE id = ? ORDER BY created DESC LIMIT ?";
    Log(DEBUG, "httpInboxResponse:", username);
    auto rows = queryTraced(sql, {username, inboxRowsLimit});
    if (!rows) return apiStatus(502);
    Json items = Json::array();
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 9, "inbox");
        if (!columns) {
            Log(DEBUG, "httpInboxResponse: a row that cannot be read is left out");
            continue;
        }
        items.push_back(inboxItem(*columns));
    }
    return apiData(apiTable(items));
}

ApiReply httpInboxMessagesResponse(const std::string& username, const std::string& inboxid, const Json& request) {
    // Many messages share a second; the id and recipient break ties so that the pages
    // neither repeat nor skip a message.
    static constexpr std::string_view sql =
        "SELECT id, inboxid, created, username, `from`, `to`, roomid, message FROM messages "
        "WHERE inboxid = ? ORDER BY created DESC, id DESC, `to` DESC LIMIT ? OFFSET ?";
    const long long skip = jsonWholeNumberMember(request, "skip").value_or(0);
    Log(DEBUG, "httpInboxMessagesResponse:", username, "inbox", inboxid, "skip", skip);
    // No row lies before the first: the database refuses a negative offset, and so
    // does this request.
    if (skip < 0) return apiStatus(502);
    auto rows = queryTraced(sql, {inboxid, messagesPerPage, skip});
    if (!rows) return apiStatus(502);
    Json items = Json::array();
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 8, "messages");
        if (!columns) {
            logRed("httpInboxMessagesResponse: " + columns.error().message);
            return apiStatus(503);
        }
        items.push_back(messageItem(*columns));
    }
    return apiData(apiTable(items));
}

ApiReply httpAddNewMessageResponse(const std::string& username, const std::string& from, const std::string& to,
                                   const std::string& roomid, const std::string& message,
                                   const std::string& attachment) {
    Log(DEBUG, "httpAddNewMessageResponse: from", from, "to", to, "room", roomid);
    if (from == to) return apiStatus(500);
    if (username != from) return apiStatus(501);
    if (utf8CharacterCount(message) > messageCharacters)
        return apiError(500, "message longer than " + std::to_string(messageCharacters) + " characters");
    if (utf8CharacterCount(roomid) > roomidCharacters)
        return apiError(500, "roomid longer than " + std::to_string(roomidCharacters) + " characters");

    std::optional<IndexedUser> sender = findUser(username);
    if (!sender) return apiStatus(502);
    std::vector<User> recipients = recipientsOf(to, sender->user.Username);
    if (recipients.empty()) return apiStatus(503);

    std::optional<std::string> messageid = newUuidV4();
    if (!messageid) {
        logRed("httpAddNewMessageResponse: no message id (random source failed)");
        return apiStatus(504);
    }

    const User& s = sender->user;
    std::vector<std::string> stored;
    for (const User& r : recipients) {
        const bool senderCopy = sqlAddNewMessage(s.Username, s.Username, s.Username, r.Username, s.Name, r.Name,
                                                 roomid, message, attachment, *messageid);
        const bool recipientCopy = senderCopy && sqlAddNewMessage(r.Username, r.Username, s.Username, r.Username,
                                                                  s.Name, r.Name, roomid, message, attachment,
                                                                  *messageid);
        if (!recipientCopy) {
            logRed("httpAddNewMessageResponse: the message to " + r.Username + " was not stored");
            continue;
        }
        stored.push_back(r.Username);
    }
    for (const std::string& recipient : stored) alertRecipient(recipient, message);
    if (stored.empty()) return apiStatus(504);
    logGreen("httpAddNewMessageResponse: stored for " + std::to_string(stored.size()) + " recipient(s)");
    return apiStatus(200);
}

bool sqlAddNewMessage(const std::string& owner, const std::string& inboxid, const std::string& from,
                      const std::string& to, const std::string& fromname, const std::string& toname,
                      const std::string& roomid, const std::string& message, const std::string&,
                      const std::string& messageid) {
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
    // The attachment is not kept: apps send it, but nothing reads it back.
    if (!execTraced(inboxSql, {inboxid, owner, from, to, fromname, toname, roomid, messageid, message})) return false;
    return execTraced(messageSql, {messageid, inboxid, owner, from, to, roomid, message}).has_value();
}
