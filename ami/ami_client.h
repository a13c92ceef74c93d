// The AMI client: one TCP connection to the PBX's manager interface with its own I/O
// thread. Actions are correlated to their replies by ActionID and waited for on the
// caller's thread with a time limit; events and network-failure notices go, one at a
// time and in arrival order, to handlers on a dispatch thread of their own.
#pragma once

#include "ami/ami_message.h"
#include "core/error.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The reply to one action. For a list action ("EventList: start") `events` holds the
// item events and, last, the closing "...Complete" event.
struct AmiReply {
    AmiMessage response;
    std::vector<AmiMessage> events;
};

enum class AmiListMode {
    Collect,    // wait for the whole list and hand its events back in the reply
    ReplyOnly,  // return at the response; the list items reach the event handler
};

struct AmiActionOptions {
    std::chrono::milliseconds timeout{0};  // 0: settings().amiTimeoutMs
    AmiListMode list = AmiListMode::Collect;
};

struct AmiEvent {
    std::string name;                            // the "Event" value, as sent
    std::string privilege;                       // the "Privilege" value, empty when absent
    std::map<std::string, std::string> headers;  // canonical names (eventHeaderTable)
    AmiMessage message;                          // the message as received
};

enum class AmiNoticeKind { NetworkFailure, Error };

struct AmiNotice {
    AmiNoticeKind kind;
    std::string text;
};

// Whether the error is a waited-for reply (or the connection's greeting) that did not
// come in time; its text is "AMI <Action> timed out".
bool amiTimedOut(const Error& error);

class AmiClient {
public:
    AmiClient();
    ~AmiClient();
    AmiClient(const AmiClient&) = delete;
    AmiClient& operator=(const AmiClient&) = delete;

    // Handlers run on the client's dispatch thread, one call at a time. They may send
    // actions and reconnect; they must not destroy the client.
    void setEventHandler(std::function<void(const AmiEvent&)> handler);
    void setNoticeHandler(std::function<void(const AmiNotice&)> handler);

    // Connects to "host:port" (settings().amiAddr when empty) and checks that the
    // greeting line contains "Asterisk Call Manager". Closes an earlier connection.
    Result<void> connect(std::string address = {});
    // Logs in; a refusal fails with the PBX's Message text. The user name and secret
    // are kept for reconnect(). The secret is never traced.
    Result<AmiReply> login(const std::string& username, const std::string& secret);
    // Sends an action with a fresh ActionID and waits for its reply.
    Result<AmiReply> sendAction(std::string_view action, const AmiHeaders& headers = {},
                                AmiActionOptions options = {});
    // Sends an action without waiting: its reply is dropped and its list items, if
    // any, reach the event handler.
    Result<void> postAction(std::string_view action, const AmiHeaders& headers = {});
    // Closes, connects again to the same address and logs in again with the same
    // user name and secret.
    Result<void> reconnect();
    // Closes the connection; pending actions fail at once. No notice is sent.
    void close();

    bool connected() const;
    std::string greeting() const;
    std::string address() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};
