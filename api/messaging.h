// Chat messages between users: each message stored in the sender's and the
// recipient's message store under one id, the inbox summary, paging, and the
// recipient's alert (a live notice to its apps and a push).
#pragma once

#include "api/api_reply.h"

#include <string>

// "INBOX_MORE": the user's inbox row.
ApiReply httpInboxResponse(const std::string& username);
// "MESSAGES_MORE": 25 messages of the inbox, newest first, after the request's `skip`.
ApiReply httpInboxMessagesResponse(const std::string& username, const std::string& inboxid, const Json& request);
// "NEW_MESSAGE": the dispatcher has checked that all six are texts and that `from`,
// `to` and `message` are not empty.
ApiReply httpAddNewMessageResponse(const std::string& username, const std::string& from, const std::string& to,
                                   const std::string& roomid, const std::string& message,
                                   const std::string& attachment);

