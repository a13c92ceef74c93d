#include "hub/lean_tls_stream.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace net = boost::asio;

struct LeanTlsStream::Outbox {
    std::string bytes;  // encrypted, waiting for the socket
    std::size_t sent = 0;
    Carried unread;  // encrypted, read from the socket before the take
    int fd = -1;
    std::string* sink = &bytes;  // where OpenSSL's records go: `bytes`, or a sender's own buffer
};

std::size_t LeanTlsStream::Carried::take(char* out, std::size_t size) {
    std::size_t n = std::min(size, bytes.size() - used);
    std::memcpy(out, bytes.data() + used, n);
    used += n;
    if (used == bytes.size()) {
        std::string().swap(bytes);
        used = 0;
    }
    return n;
}

namespace {

// A thread's buffer for records on their way out keeps at most this much between
// sends: a rare large frame does not hold its size for the thread's lifetime.
constexpr std::size_t keptRecordBufferBytes = 128 * 1024;

// Sends from `bytes` on what the socket takes now; `sent` counts what went.
LeanTlsStream::Sent sendSome(int fd, const std::string& bytes, std::size_t& sent) {
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return LeanTlsStream::Sent::WouldBlock;
        return LeanTlsStream::Sent::Failed;
    }
    return LeanTlsStream::Sent::All;
}

// One BIO for the socket: reads come straight from it (after what was read before the
// take), writes go to the outbox.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandrel socket");
        BIO_meth_set_read(m, [](BIO* bio, char* data, int size) -> int {
            BIO_clear_retry_flags(bio);
            auto* box = static_cast<LeanTlsStream::Outbox*>(BIO_get_data(bio));
            if (!box->unread.empty()) return static_cast<int>(box->unread.take(data, static_cast<std::size_t>(size)));
            for (;;) {
                ssize_t n = ::recv(box->fd, data, static_cast<std::size_t>(size), 0);
                if (n >= 0) return static_cast<int>(n);
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
                return -1;
            }
        });
        BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
            static_cast<LeanTlsStream::Outbox*>(BIO_get_data(bio))->sink->append(data, static_cast<std::size_t>(size));
            return size;
        });
        BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
        return m;
    }();
    return method;
}

}  // namespace

std::optional<LeanTlsStream> LeanTlsStream::takeFrom(TlsStream& stream, std::string alreadyRead) {
    SSL* ssl = stream.native_handle();
    // Asio sends what OpenSSL writes before an operation completes, so nothing waits
    // here; if something did, it could not be sent without Asio.
    if (BIO_ctrl_wpending(SSL_get_wbio(ssl)) > 0) return std::nullopt;
    auto outbox = std::make_unique<Outbox>();
    // Encrypted bytes Asio read from the socket that OpenSSL has not taken yet sit in
    // Asio's BIO pair, which goes with Asio's stream. That is all of them: Asio's own
    // input buffer is empty whenever an operation completes, since OpenSSL asks for
    // more only once the pair is drained and a drained pair takes a whole read of the
    // socket (both hold 17 KB). Decrypted bytes OpenSSL holds stay in the session.
    BIO* pair = SSL_get_rbio(ssl);
    while (std::size_t pending = BIO_ctrl_pending(pair)) {
        std::string& unread = outbox->unread.bytes;
        std::size_t at = unread.size();
        unread.resize(at + pending);
        int n = BIO_read(pair, unread.data() + at, static_cast<int>(pending));
        if (n <= 0) return std::nullopt;
        unread.resize(at + static_cast<std::size_t>(n));
    }
    auto& context = static_cast<net::io_context&>(net::query(stream.get_executor(), net::execution::context));
    boost::system::error_code ec;
    net::ip::tcp::socket listened = boost::beast::get_lowest_layer(stream).release_socket();
    net::ip::tcp::endpoint local = listened.local_endpoint(ec);
    if (ec) return std::nullopt;
    int fd = listened.release(ec);
    if (ec) return std::nullopt;
    socket_type socket(context.get_executor());
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::nullopt;
    }
    socket.native_non_blocking(true, ec);
    if (ec) return std::nullopt;
    SSL_up_ref(ssl);
    { TlsStream retired = std::move(stream); }  // frees Asio's buffers
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    outbox->fd = fd;
    BIO* bio = BIO_new(socketMethod());
    if (!bio) {
        SSL_free(ssl);
        return std::nullopt;
    }
    BIO_set_data(bio, outbox.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // frees Asio's BIO pair end, takes one reference for both
    // The record buffers set up by the handshake would otherwise stay until the first
    // record is read, which for a silent app is never. (Buffers still holding a record
    // are kept.)
    (void)SSL_free_buffers(ssl);
    return LeanTlsStream(std::move(socket), ssl, std::move(outbox), Carried{std::move(alreadyRead)});
}

LeanTlsStream::LeanTlsStream(socket_type socket, SSL* ssl, std::unique_ptr<Outbox> outbox, Carried alreadyRead)
    : socket_(std::move(socket)), ssl_(ssl), outbox_(std::move(outbox)), alreadyRead_(std::move(alreadyRead)) {}

LeanTlsStream::LeanTlsStream(LeanTlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)), outbox_(std::move(other.outbox_)),
      alreadyRead_(std::move(other.alreadyRead_)) {}

LeanTlsStream::~LeanTlsStream() {
    if (ssl_) SSL_free(ssl_);
}

bool LeanTlsStream::encrypt(std::string_view bytes) {
    // Partial writes are on: a large frame takes several calls.
    while (!bytes.empty()) {
        ERR_clear_error();
        std::size_t done = 0;
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done) != 1 || done == 0) return false;
        bytes.remove_prefix(done);
    }
    return true;
}

LeanTlsStream::Sent LeanTlsStream::sendOutbox() {
    Outbox& box = *outbox_;
    Sent result = sendSome(box.fd, box.bytes, box.sent);
    if (result != Sent::All) return result;
    std::string().swap(box.bytes);
    box.sent = 0;
    return Sent::All;
}

LeanTlsStream::Sent LeanTlsStream::encryptAndSend(std::string_view bytes) {
    Outbox& box = *outbox_;
    if (!outboxEmpty()) return encrypt(bytes) ? sendOutbox() : Sent::TlsFailed;
    thread_local std::string records;
    records.clear();
    box.sink = &records;
    bool encrypted = encrypt(bytes);
    box.sink = &box.bytes;
    std::size_t sent = 0;
    Sent result = encrypted ? sendSome(box.fd, records, sent) : Sent::TlsFailed;
    if (result == Sent::WouldBlock) {
        box.bytes.assign(records, sent);
        box.sent = 0;
    }
    if (records.capacity() > keptRecordBufferBytes) std::string().swap(records);
    return result;
}

bool LeanTlsStream::outboxEmpty() const { return outbox_->sent >= outbox_->bytes.size(); }

LeanTlsStream::Read LeanTlsStream::read(char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (!alreadyRead_.empty()) {
        got = alreadyRead_.take(buffer, size);
        return Read::Data;
    }
    ERR_clear_error();
    int result = SSL_read_ex(ssl_, buffer, size, &got);
    if (result == 1) return Read::Data;
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:  // writes go to the outbox, which always takes them
        return Read::WouldBlock;
    case SSL_ERROR_ZERO_RETURN:
        return Read::Closed;
    case SSL_ERROR_SYSCALL:
        return ERR_peek_error() == 0 ? Read::Closed : Read::Failed;
    default:
        return Read::Failed;
    }
}

void LeanTlsStream::releaseIdleBuffers() { (void)SSL_free_buffers(ssl_); }

void LeanTlsStream::teardown() {
    boost::system::error_code ignored;
    if (ssl_ && socket_.is_open()) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
        (void)sendOutbox();
        socket_.shutdown(socket_type::shutdown_both, ignored);
    }
    socket_.close(ignored);
}
