// An app that stops reading but keeps its connection open: it completes the WebSocket
// upgrade, may send messages (a REGISTER), and then, with a small receive window,
// sends pings until the server no longer takes them. From then on the server's frames
// to it cannot be written, as with an app whose owner stopped it reading on purpose.
// Nothing times the connection out on this side: it stays until the object goes.
#pragma once

#include <openssl/ssl.h>

#include <string>

class StalledWsApp {
public:
    explicit StalledWsApp(unsigned short port);
    ~StalledWsApp();
    StalledWsApp(const StalledWsApp&) = delete;
    StalledWsApp& operator=(const StalledWsApp&) = delete;

    // False with error() set when the upgrade failed.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // One masked text frame (the app is still well behaved).
    bool sendText(const std::string& text);
    // Pings until the server stops taking them; true once it has (its frames to this
    // app then wait unsent).
    bool stall();

private:
    bool writeAll(const std::string& bytes);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
};
