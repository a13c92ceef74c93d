// Places among the listener's open connections, counted against its caps (all
// connections, those of one peer host, and those of one peer host that are not yet
// WebSockets).
#pragma once

#include <string>

// The caps a new connection is measured against.
struct ConnectionCaps {
    int total = 0;             // all open connections
    int perHost = 0;           // one host's, WebSockets included
    int httpPerHost = 0;       // one host's that have not become WebSockets
};

// One connection's place; given back when the handle is destroyed, so the connection
// counts for as long as whatever owns its TLS session keeps the handle beside it: the
// HTTP session, then the hub's session after an upgrade. Holds no memory of its own
// (an idle WebSocket keeps one for hours).
class ConnectionSlot {
public:
    ConnectionSlot() = default;  // no place
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

    explicit operator bool() const { return host_ != nullptr; }

    // A place for a new (HTTP) connection from the host, or none when a cap is reached.
    static ConnectionSlot take(const std::string& host, const ConnectionCaps& caps);

    // The connection became a WebSocket: from now on only the total and per-host caps
    // hold it, so the many apps behind one NAT address are not held to the HTTP cap.
    void markWebSocket();

private:
    explicit ConnectionSlot(const std::string* host) : host_(host) {}
    void release();

    const std::string* host_ = nullptr;  // the key of the host's count, which lives while we count
    bool webSocket_ = false;
};

// Open connections: all of them, and those from one peer host (named as in
// HttpRequest::remoteAddress).
int openConnectionCount();
int openConnectionCount(const std::string& host);
