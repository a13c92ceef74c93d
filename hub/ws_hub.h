// The softphone WebSocket hub: the "/ws" connections, the `clients` table, the read
// loop that hands each message to its handler, and the sends other subsystems use
// to reach connected apps (broadcast, send to one, send by device token).
//
// `clients` is guarded by the state lock. Every function here takes it itself:
// call them without holding it. Writes never happen under the state lock.
#pragma once

#include "core/json.h"
#include "store/registered.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Frame kind of a message: replies to UNREGISTER and INVITE echo the request's.
enum class FrameType { Text, Binary };

// A text frame for every connection: its payload, and the whole frame as the server
// sends it (unmasked, so the same bytes for every connection), made once.
struct BroadcastFrame {
    std::shared_ptr<const std::string> payload;
    std::shared_ptr<const std::string> wire;
};

// One open connection as handlers see it. The hub's sessions implement it;
// tests plug in a recording one.
class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Remote address text: "203.0.113.7:50412", "[2001:db8::5]:50412".
    virtual const std::string& remoteAddress() const = 0;
    // Queues one frame; the connection writes its frames one at a time, in queue order,
    // so frames never interleave. Returns at once, never waiting for the peer: false
    // when the connection has ended, or ends now because its peer let its queue fill
    // up. A failed write is traced.
    virtual bool queueFrame(std::shared_ptr<const std::string> text, FrameType type) = 0;
    // Broadcasts queue their text frame on every connection first and send afterwards,
    // spread over the I/O threads: true when sendQueued() must follow.
    virtual bool queueForBroadcast(const BroadcastFrame& frame) = 0;
    // Sends what queueForBroadcast() queued; never blocks.
    virtual void sendQueued() = 0;
    // Called every so often: pings the peer when a ping is due and ends the connection
    // when its pong is overdue. Never blocks.
    virtual void keepAlive(std::chrono::steady_clock::time_point now) = 0;
    // The server stops: sends a close frame with 1001 "going away" after what is queued
    // and ends the connection once it has gone out. Never blocks.
    virtual void goAway() = 0;
};

using WsConn = std::shared_ptr<WsConnection>;

// One entry of `clients`.
struct WSClient {
    WsConn conn;
    std::string device_token;
};

// Installs the "/ws" handler and starts the keep-alive pings. Called once at start-up,
// before the listener starts.
void startHub();

// ---- clients table ----

// Appends the connection with an empty device token.
void addClient(const WsConn& conn);
// The clean-up of an ended connection: clears `Remote_Addr` of the registrations that
// carry its address (memory only) and removes its own entry. Safe to call twice.
void unregister(const WsConn& conn);

struct ClientMatch {
    int position = -1;
    std::optional<WSClient> client;
};
ClientMatch findClientByConn(const WsConn& conn);
// Sets the device token of the connection's entry; false when it has none.
bool setClientDeviceToken(const WsConn& conn, const std::string& deviceToken);
// Copies of the table, in order.
std::vector<WSClient> allClients();
// How many connections the table holds.
size_t clientCount();

// The open connections whose device token is `deviceToken`, in table order.
std::vector<WsConn> openConnectionsOfDeviceToken(const std::string& deviceToken);
// The open connections of the user's registered devices: those whose address is the
// Remote_Addr of one of the user's registrations, in table order. One hold of the lock
// over both tables, and only the matches are copied.
std::vector<WsConn> openConnectionsOfUser(const std::string& username);

// Copies of the registrations whose Exten is exactly `exten`, in table order.
std::vector<WSRegister> findClientsByExten(const std::string& exten);

// ---- sending ----

// Nothing here waits for a peer to take its frames: a request that writes to another
// client's connection only queues, so an app that stops reading holds up no one else.

// Queues one text frame; false when the connection has ended (see queueFrame).
bool sendToConnection(const WsConn& conn, const std::string& text);
// Queues one frame (the reader's own replies).
void replyToConnection(const WsConn& conn, const std::string& text, FrameType type = FrameType::Text);
// The same text frame to every connection in `clients`, in table order. Failed
// writes are traced and skipped.
void broadcast(const std::string& text);
// Queues one text frame on every connection whose device token equals `deviceToken`;
// gives how many took it.
int sendTextToDeviceToken(const std::string& deviceToken, const std::string& text);

// Sets how often connections are pinged and how long a pong may take; startHub sets
// them from the settings.
void setKeepAlive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);
