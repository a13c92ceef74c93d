// A WebSocket client for tests: TLS to 127.0.0.1 (the test CA trusted), frames
// received in the background and queued, so a test can send and then take the
// frames that came back in order.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct WsFrame {
    std::string text;
    bool binary = false;
};

class WsTestClient {
public:
    WsTestClient();
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Connects and completes the handshake on "/ws"; false with error() set on failure.
    bool connect(unsigned short port, const std::string& origin = {});
    bool send(const std::string& text, bool binary = false);
    // Sends a ping (payload up to 125 bytes); the server's pongs are kept apart from
    // the frames.
    bool ping(const std::string& payload);
    std::optional<std::string> nextPong(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The next frame received, or nothing when none came in time.
    std::optional<WsFrame> next(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The next frame's text, or "<none>".
    std::string nextText(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The next frame whose "type" is this one, passing over others; "<none>" when none
    // came in time.
    std::string nextOfType(const std::string& type, std::chrono::milliseconds wait = std::chrono::seconds(15));
    // Writes bytes as they are under the WebSocket layer (inside TLS): broken frames.
    bool sendRaw(const std::string& bytes);
    // True when the server ended the connection (seen by the background reader).
    bool closedByPeer() const;
    // Waits until the server has ended the connection; the code of its close frame,
    // 0 without one, -1 when the connection stayed open.
    int waitForClose(std::chrono::milliseconds wait = std::chrono::seconds(10));
    // The reason text of the server's close frame (after waitForClose).
    std::string closeReason() const;
    // Closes the connection with a close frame and waits until it is down.
    void close();
    // The local end as the server sees it: "127.0.0.1:50412".
    std::string localAddress() const;
    const std::string& error() const { return error_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
};
