// Chat messages in the database: the `messages` rows, one per copy of a message (the
// sender's store and each recipient's hold one under the same message id), and the
// `inbox` row of each store, which summarises its latest message.
#pragma once

#include "core/error.h"
#include "store/read_rows.h"

#include <string>

struct InboxEntry {
    std::string id, created, username, from, to, fromname, toname, roomid, message;
};

struct StoredMessage {
    std::string id, inboxid, created, username, from, to, roomid, message;
};

// The inbox row of the store `inboxid` (an owner's user name), newest first.
Result<ReadRows<InboxEntry>> dbInboxEntries(const std::string& inboxid);

// `limit` messages of the store after the first `skip`, newest first.
Result<ReadRows<StoredMessage>> dbInboxMessages(const std::string& inboxid, long long limit, long long skip);

// One copy of a message in one store.
struct MessageCopy {
    std::string owner, inboxid, from, to, fromname, toname, roomid, message, messageid;
};

// Upserts the store's inbox row, then adds the message row; the message row is not
// written when the inbox row was not.
Result<> dbAddMessageCopy(const MessageCopy& copy);
