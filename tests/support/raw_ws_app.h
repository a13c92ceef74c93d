// An app written on OpenSSL directly, for what a well-behaved client library never
// does: it sends its upgrade request and first frames in whatever TLS writes a test
// chooses (all in one, say) before it has seen the 101, then reads the server's frames
// one by one, control frames included, and answers pings only when told to.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The upgrade request on "/ws"; `extraHeaders` ("Name: value\r\n"...) go before its end.
std::string wsUpgradeRequest(const std::string& extraHeaders = {});

// A client frame: masked, with a zero key, so the payload goes as it is.
std::string maskedClientFrame(unsigned char opcode, const std::string& payload);

struct ServerFrame {
    unsigned char opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
    std::string payload;
};

class RawWsApp {
public:
    // Connects, writes each of `writes` with one SSL_write, one right after the other,
    // and reads the 101 answer. A `receiveWindowBytes` above zero sets the socket's
    // receive buffer that small before connecting.
    RawWsApp(unsigned short port, const std::vector<std::string>& writes, int receiveWindowBytes = 0);
    ~RawWsApp();
    RawWsApp(const RawWsApp&) = delete;
    RawWsApp& operator=(const RawWsApp&) = delete;

    // False with error() set when the upgrade failed.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    bool sendText(const std::string& text) { return send(maskedClientFrame(0x1, text)); }
    bool send(const std::string& bytes);
    // The next frame, or nothing when none came in time or the server ended the
    // connection (closed() then tells).
    std::optional<ServerFrame> next(std::chrono::milliseconds wait);
    // The next text frame; pings met on the way are answered when `answerPings` is
    // set. "<none>" when none came in time.
    std::string nextText(std::chrono::milliseconds wait, bool answerPings);
    bool closed() const { return closed_; }

protected:
    // The socket (non-blocking once the 101 is in) and its TLS session.
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

private:
    std::optional<ServerFrame> frameFromReceived();
    // Reads what has arrived, waiting until `deadline` for something.
    void receive(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string received_;
    bool closed_ = false;
    std::string error_;
};
