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
#include "store/schema.h"
#include "store/messages.h"
#include "store/users.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The app pages messages in steps of this many.
constexpr long long messagesPerPage = 25;
// A push shows a preview, not the message; the cloud service relays short bodies.
constexpr size_t pushBodyBytes = 50;

// Exactly these 32 bytes tell an app to fetch its messages.
constexpr std::string_view newMessageNotice = R"({"type":"NEW_MESSAGE_AVAILABLE"})";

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
    pushNotify(recipient, configValue("name"), std::string(utf8Prefix(message, pushBodyBytes)));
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

Json inboxItem(const InboxEntry& e) {
    return Json{{"id", e.id},             {"created", e.created}, {"username", e.username},
                {"from", e.from},         {"to", e.to},           {"fromname", e.fromname},
                {"toname", e.toname},     {"roomid", e.roomid},   {"message", e.message}};
}

Json messageItem(const StoredMessage& m) {
    return Json{{"id", m.id},     {"inboxid", m.inboxid}, {"created", m.created}, {"username", m.username},
                {"from", m.from}, {"to", m.to},           {"roomid", m.roomid},   {"message", m.message}};
}

}  // namespace

ApiReply httpInboxResponse(const std::string& username) {
    Log(DEBUG, "httpInboxResponse:", username);
    auto rows = dbInboxEntries(username);
    if (!rows) return apiStatus(502);
    Json items = Json::array();
    for (const Result<InboxEntry>& entry : *rows) {
        if (!entry) {
            Log(DEBUG, "httpInboxResponse: a row that cannot be read is left out");
            continue;
        }
        items.push_back(inboxItem(*entry));
    }
    return apiData(apiTable(items));
}

ApiReply httpInboxMessagesResponse(const std::string& username, const std::string& inboxid, const Json& request) {
    const long long skip = jsonWholeNumberMember(request, "skip").value_or(0);
    Log(DEBUG, "httpInboxMessagesResponse:", username, "inbox", inboxid, "skip", skip);
    // No row lies before the first: the database refuses a negative offset, and so
    // does this request.
    if (skip < 0) return apiStatus(502);
    auto rows = dbInboxMessages(inboxid, messagesPerPage, skip);
    if (!rows) return apiStatus(502);
    Json items = Json::array();
    for (const Result<StoredMessage>& message : *rows) {
        if (!message) {
            logRed("httpInboxMessagesResponse: " + message.error().message);
            return apiStatus(503);
        }
        items.push_back(messageItem(*message));
    }
    return apiData(apiTable(items));
}

ApiReply httpAddNewMessageResponse(const std::string& username, const std::string& from, const std::string& to,
                                   const std::string& roomid, const std::string& message,
                                   const std::string& attachment) {
    Log(DEBUG, "httpAddNewMessageResponse: from", from, "to", to, "room", roomid);
    if (from == to) return apiStatus(500);
    if (username != from) return apiStatus(501);
    if (utf8CharacterCount(message) > messageTextWidth)
        return apiError(500, "message longer than " + std::to_string(messageTextWidth) + " characters");
    if (utf8CharacterCount(roomid) > messageRoomidWidth)
        return apiError(500, "roomid longer than " + std::to_string(messageRoomidWidth) + " characters");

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
    // The attachment is not kept: apps send it, but nothing reads it back.
    (void)attachment;
    for (const User& r : recipients) {
        MessageCopy copy{.owner = s.Username,
                         .inboxid = s.Username,
                         .from = s.Username,
                         .to = r.Username,
                         .fromname = s.Name,
                         .toname = r.Name,
                         .roomid = roomid,
                         .message = message,
                         .messageid = *messageid};
        const bool senderCopy = dbAddMessageCopy(copy).has_value();
        copy.owner = copy.inboxid = r.Username;
        const bool recipientCopy = senderCopy && dbAddMessageCopy(copy);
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
