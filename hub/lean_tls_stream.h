// A TLS stream for long-lived WebSocket connections that costs little while idle:
// OpenSSL reads and writes the socket itself (no BIO pair, no copy buffers), and
// with SSL_MODE_RELEASE_BUFFERS its record buffers are freed between messages.
// Asio's ssl::stream keeps about 70 KB of buffers per connection for its lifetime,
// which thousands of idle apps cannot afford.
//
// Encrypted bytes go to the socket through an outbox of our own rather than straight
// from OpenSSL: a connection with several frames to send encrypts them all into the
// outbox and sends them with one system call.
//
// Made from the listener's TLS stream after its handshake, when nothing read from
// the socket is still waiting inside it. Runs on the connection's strand like the
// stream it replaces.
#pragma once

#include "core/websocket_upgrade.h"

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

class LeanTlsStream {
public:
    using executor_type = TlsStream::executor_type;
    using socket_type = boost::asio::ip::tcp::socket;

    // Takes the TLS session and socket out of `stream` when that is safe (nothing
    // buffered inside it). Gives nothing otherwise; `consumed` then tells whether
    // `stream` is still usable (false) or was lost on the way (true).
    static std::optional<LeanTlsStream> takeFrom(TlsStream& stream, bool& consumed) {
        consumed = false;
        SSL* ssl = stream.native_handle();
        if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 ||
            BIO_ctrl_wpending(SSL_get_wbio(ssl)) > 0)
            return std::nullopt;
        boost::system::error_code ec;
        executor_type executor = stream.get_executor();
        consumed = true;
        socket_type socket = boost::beast::get_lowest_layer(stream).release_socket();
        socket.native_non_blocking(true, ec);
        if (ec) return std::nullopt;
        SSL_up_ref(ssl);
        { TlsStream retired = std::move(stream); }  // frees asio's buffers and BIO pair
        if (SSL_set_fd(ssl, static_cast<int>(socket.native_handle())) != 1) {
            SSL_free(ssl);
            return std::nullopt;
        }
        SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The record buffers set up by the handshake would otherwise stay until the
        // first record is read, which for a silent app is never.
        (void)SSL_free_buffers(ssl);
        auto outbox = std::make_unique<Outbox>();
        outbox->fd = static_cast<int>(socket.native_handle());
        BIO* writer = BIO_new(outboxMethod());
        if (!writer) {
            SSL_free(ssl);
            return std::nullopt;
        }
        BIO_set_data(writer, outbox.get());
        BIO_set_init(writer, 1);
        SSL_set0_wbio(ssl, writer);  // reads stay on the socket's own BIO
        return LeanTlsStream(executor, std::move(socket), ssl, std::move(outbox));
    }

    LeanTlsStream(LeanTlsStream&& other) noexcept
        : executor_(other.executor_),
          socket_(std::move(other.socket_)),
          ssl_(std::exchange(other.ssl_, nullptr)),
          outbox_(std::move(other.outbox_)) {}
    LeanTlsStream& operator=(LeanTlsStream&&) = delete;
    ~LeanTlsStream() {
        if (ssl_) SSL_free(ssl_);
    }

    executor_type get_executor() noexcept { return executor_; }
    socket_type& socket() { return socket_; }
    SSL* native_handle() { return ssl_; }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // Encrypts bytes into the outbox as TLS records, in order with every other write.
    // On the stream's executor; false when the TLS session failed.
    bool encrypt(std::string_view bytes) {
        // Partial writes are on (Beast's writes want them): a large frame takes several calls.
        while (!bytes.empty()) {
            ERR_clear_error();
            size_t done = 0;
            if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done) != 1 || done == 0) return false;
            bytes.remove_prefix(done);
        }
        return true;
    }

    enum class Sent { All, WouldBlock, Failed };

    // Sends what the socket takes now, without waiting. An empty outbox gives its
    // memory back.
    Sent sendOutbox() {
        Outbox& box = *outbox_;
        while (box.sent < box.bytes.size()) {
            ssize_t n = ::send(box.fd, box.bytes.data() + box.sent, box.bytes.size() - box.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                box.sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::WouldBlock;
            return Sent::Failed;
        }
        std::string().swap(box.bytes);
        box.sent = 0;
        return Sent::All;
    }

    // Sends the whole outbox, waiting for the socket as long as needed.
    template <class Token>
    auto async_flush(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code)>(FlushOp{this, 0}, token, socket_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            Op<MutableBuffers, true>{this, buffers, 0, {}}, token, socket_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            Op<ConstBuffers, false>{this, buffers, 0, {}}, token, socket_);
    }

    // Sends close_notify if it goes out at once, then closes the socket.
    void teardown() {
        if (ssl_ && socket_.is_open()) {
            ERR_clear_error();
            (void)SSL_shutdown(ssl_);
            (void)sendOutbox();
        }
        boost::system::error_code ignored;
        socket_.shutdown(socket_type::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    // Encrypted bytes waiting for the socket. On the heap, so the BIO's pointer to it
    // survives moves of the stream.
    struct Outbox {
        std::string bytes;
        size_t sent = 0;
        int fd = -1;
    };

    static BIO_METHOD* outboxMethod() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tandrel outbox");
            BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
                static_cast<Outbox*>(BIO_get_data(bio))->bytes.append(data, static_cast<size_t>(size));
                return size;
            });
            BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
            return m;
        }();
        return method;
    }

    struct FlushOp {
        LeanTlsStream* stream;
        int step = 0;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}) {
            if (step == 0) {
                step = 1;
                return boost::asio::post(stream->executor_, std::move(self));
            }
            if (ec) return self.complete(ec);
            switch (stream->sendOutbox()) {
            case Sent::All: return self.complete({});
            case Sent::WouldBlock: return stream->socket_.async_wait(socket_type::wait_write, std::move(self));
            case Sent::Failed: return self.complete(boost::asio::error::connection_reset);
            }
        }
    };

    LeanTlsStream(executor_type executor, socket_type socket, SSL* ssl, std::unique_ptr<Outbox> outbox)
        : executor_(std::move(executor)), socket_(std::move(socket)), ssl_(ssl), outbox_(std::move(outbox)) {}

    // One SSL_read or SSL_write, waiting on the socket for as long as OpenSSL asks. A
    // write completes when the outbox has gone to the socket.
    // The first step always goes through the executor, so no handler runs inline.
    // A read with nothing buffered in the TLS session first waits until the socket is
    // readable: SSL_read on an empty socket would set up OpenSSL's read buffer and keep
    // it for as long as the connection stays silent.
    template <class Buffers, bool isRead>
    struct Op {
        LeanTlsStream* stream;
        Buffers buffers;
        int step = 0;
        size_t written = 0;  // writes: accepted by OpenSSL, the outbox still to send

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}) {
            if (step == 0) {
                step = 1;
                if (isRead && SSL_pending(stream->ssl_) == 0 && !SSL_has_pending(stream->ssl_))
                    return stream->socket_.async_wait(socket_type::wait_read, std::move(self));
                return boost::asio::post(stream->executor_, std::move(self));
            }
            if (ec) return self.complete(ec, 0);
            if constexpr (!isRead) {
                if (written > 0) return finishWrite(self);
            }
            if (boost::asio::buffer_size(buffers) == 0) return self.complete({}, 0);
            size_t done = 0;
            int result;
            ERR_clear_error();
            if constexpr (isRead) {
                auto front = boost::beast::buffers_front(buffers);
                if (front.size() == 0) return self.complete({}, 0);
                result = SSL_read_ex(stream->ssl_, front.data(), front.size(), &done);
                // Reading may have produced bytes to send (an alert, a key update).
                (void)stream->sendOutbox();
            } else {
                // One record per write: the frame header and payload as one piece.
                thread_local std::string coalesced;
                size_t size = std::min<size_t>(boost::asio::buffer_size(buffers), 16 * 1024);
                coalesced.resize(size);
                boost::asio::buffer_copy(boost::asio::buffer(coalesced), buffers);
                result = SSL_write_ex(stream->ssl_, coalesced.data(), coalesced.size(), &done);
                if (result == 1) {
                    written = done;
                    return finishWrite(self);
                }
            }
            if (result == 1) return self.complete({}, done);
            int error = SSL_get_error(stream->ssl_, result);
            if (error == SSL_ERROR_WANT_READ)
                return stream->socket_.async_wait(socket_type::wait_read, std::move(self));
            if (error == SSL_ERROR_WANT_WRITE)
                return stream->socket_.async_wait(socket_type::wait_write, std::move(self));
            if (error == SSL_ERROR_ZERO_RETURN) return self.complete(boost::asio::error::eof, 0);
            if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                return self.complete(boost::asio::error::connection_reset, 0);
            return self.complete(boost::asio::error::fault, 0);
        }

        template <class Self>
        void finishWrite(Self& self) {
            switch (stream->sendOutbox()) {
            case Sent::All: return self.complete({}, written);
            case Sent::WouldBlock: return stream->socket_.async_wait(socket_type::wait_write, std::move(self));
            case Sent::Failed: return self.complete(boost::asio::error::connection_reset, 0);
            }
        }
    };

    executor_type executor_;
    socket_type socket_;
    SSL* ssl_;
    std::unique_ptr<Outbox> outbox_;
};

// How Beast's WebSocket stream ends the transport under it.
inline void teardown(boost::beast::role_type, LeanTlsStream& stream, boost::beast::error_code& ec) {
    stream.teardown();
    ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, LeanTlsStream& stream, TeardownHandler&& handler) {
    stream.teardown();
    boost::asio::post(stream.get_executor(),
                      [handler = std::forward<TeardownHandler>(handler)]() mutable { handler(boost::beast::error_code{}); });
}

// How Beast closes the lowest layer after a failed operation.
inline void beast_close_socket(LeanTlsStream& stream) { stream.close(); }
