/*
 * Speaks TLS, the HTTP upgrade and WebSocket framing by hand over one loopback socket. The
 * constructor connects, writes the caller's bytes while the socket still blocks, then makes it
 * non-blocking and reads up to the end of the HTTP answer. From then on received_ is the shared
 * buffer: receive() appends decrypted bytes and frameFromReceived() cuts whole frames off its
 * front. next() alternates the two until a deadline, and nextText() filters what next() returns.
 */
#include "tests/support/raw_ws_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

// Each extra header must bring its own CRLF, since the last "\r\n" here is the blank line that
// ends the request.
std::string wsUpgradeRequest(const std::string& extraHeaders) {
    return "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extraHeaders + "\r\n";
}

std::string maskedClientFrame(unsigned char opcode, const std::string& payload) {
    // 0x80 is the FIN bit, so each frame is a whole message: opcode 0x1 gives 0x81.
    std::string frame{static_cast<char>(0x80 | opcode)};
    // Lengths up to 125 sit in the second byte beside the mask bit (0x80); 126 and 127 announce a
    // 16-bit or 64-bit big-endian length. A payload of 300 bytes gives 0xFE 0x01 0x2C.
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    return frame + std::string(4, '\0') + payload;
}

RawWsApp::RawWsApp(unsigned short port, const std::vector<std::string>& writes, int receiveWindowBytes) {
    std::signal(SIGPIPE, SIG_IGN);  // a write after the server closed fails instead
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect() because TCP settles its window scaling during the handshake.
    if (receiveWindowBytes > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveWindowBytes, sizeof receiveWindowBytes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ssl_ stays null on this path, which is what send() and next() test before touching the
    // session.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        error_ = "connect failed";
        return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // a hostile app checks nothing
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
        error_ = "TLS handshake failed";
        return;
    }
    for (const std::string& bytes : writes)
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
            error_ = "write failed";
            return;
        }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received_.find("\r\n\r\n") == std::string::npos && !closed_ && std::chrono::steady_clock::now() < deadline)
        receive(deadline);
    std::size_t end = received_.find("\r\n\r\n");
    if (end == std::string::npos) {
        error_ = "no upgrade answer";
        return;
    }
    // Just the status line goes into the error, for example "upgrade refused: HTTP/1.1 403
    // Forbidden".
    if (!received_.starts_with("HTTP/1.1 101")) error_ = "upgrade refused: " + received_.substr(0, received_.find('\r'));
    // Bytes after the blank line are frames that arrived with the answer; they stay for next().
    received_.erase(0, end + 4);
}

// SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
RawWsApp::~RawWsApp() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

bool RawWsApp::send(const std::string& bytes) {
    if (!ssl_ || closed_) return false;
    for (;;) {
        // OpenSSL wants an unfinished write repeated with the same data, so each round passes the
        // whole buffer again.
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (n == static_cast<int>(bytes.size())) return true;
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE && SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return false;
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, 1000);
    }
}

// Returns nothing and leaves the buffer untouched until a whole frame is there. The bytes 0x81
// 0x7E 0x01 0x2C mean a 4-byte header and 300 bytes of payload, so it waits for 304. The FIN bit
// is dropped, so fragments come out as separate frames.
std::optional<ServerFrame> RawWsApp::frameFromReceived() {
    if (received_.size() < 2) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received_[i]); };
    std::size_t length = byte(1) & 0x7f, header = 2;
    if (length >= 126) {
        std::size_t width = length == 126 ? 2 : 8;
        if (received_.size() < 2 + width) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < width; ++i) length = (length << 8) | byte(2 + i);
        header += width;
    }
    if (received_.size() < header + length) return std::nullopt;
    ServerFrame frame{static_cast<unsigned char>(byte(0) & 0x0f), received_.substr(header, length)};
    received_.erase(0, header + length);
    return frame;
}

void RawWsApp::receive(std::chrono::steady_clock::time_point deadline) {
    char chunk[16384];
    for (;;) {
        // Reading comes before polling because OpenSSL may hold decrypted bytes that poll() on the
        // socket cannot see.
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n > 0) {
            received_.append(chunk, static_cast<std::size_t>(n));
            return;
        }
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
            closed_ = true;
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return;
    }
}

std::optional<ServerFrame> RawWsApp::next(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Buffered frames go out first, even after the server has closed or the wait has run out.
        if (auto frame = frameFromReceived()) return frame;
        if (closed_ || !ssl_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        receive(deadline);
    }
}

std::string RawWsApp::nextText(std::chrono::milliseconds wait, bool answerPings) {
    // One deadline covers the whole call, so a stream of pings does not extend it.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto frame = next(left);
        if (!frame) return "<none>";
        if (frame->opcode == 0x1) return frame->payload;
        // A pong must carry the payload of its ping. Other frames that are not text are dropped.
        if (frame->opcode == 0x9 && answerPings) send(maskedClientFrame(0xA, frame->payload));
    }
}
