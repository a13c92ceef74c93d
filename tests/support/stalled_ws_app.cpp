#include "tests/support/stalled_ws_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {
// Small enough that a few dozen pongs fill it, so the server's queue backs up at once.
constexpr int receiveWindowBytes = 4096;

// A client frame: masked, with a zero key, so the payload goes as it is.
std::string maskedFrame(unsigned char opcode, const std::string& payload) {
    std::string frame{static_cast<char>(0x80 | opcode)};
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xff);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    return frame + std::string(4, '\0') + payload;
}
}  // namespace

StalledWsApp::StalledWsApp(unsigned short port) {
    std::signal(SIGPIPE, SIG_IGN);  // a write after the server closed fails instead
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int window = receiveWindowBytes;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    if (!writeAll("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
        error_ = "upgrade request not sent";
        return;
    }
    // The 101 answer, so that what follows is read as WebSocket frames.
    std::string answer;
    char chunk[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) {
            error_ = "no upgrade answer";
            return;
        }
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!answer.starts_with("HTTP/1.1 101")) error_ = "upgrade refused: " + answer.substr(0, answer.find('\r'));
}

StalledWsApp::~StalledWsApp() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

bool StalledWsApp::writeAll(const std::string& bytes) {
    return ssl_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool StalledWsApp::sendText(const std::string& text) { return ok() && writeAll(maskedFrame(0x1, text)); }

bool StalledWsApp::stall() {
    if (!ok()) return false;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    std::string pings;
    for (int i = 0; i < 100; ++i) pings += maskedFrame(0x9, std::string(125, 'p'));
    // A write the socket does not take is retried with the same bytes, as TLS wants;
    // once it has not gone for a second, the server has stopped reading.
    auto refusedSince = std::chrono::steady_clock::time_point::max();
    for (int rounds = 0; rounds < 100000; ++rounds) {
        int n = SSL_write(ssl_, pings.data(), static_cast<int>(pings.size()));
        if (n > 0) {
            refusedSince = std::chrono::steady_clock::time_point::max();
            continue;
        }
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return false;
        auto now = std::chrono::steady_clock::now();
        if (refusedSince == std::chrono::steady_clock::time_point::max()) refusedSince = now;
        if (now - refusedSince > std::chrono::seconds(1)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
