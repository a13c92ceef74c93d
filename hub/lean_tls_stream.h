// A TLS session for long-lived WebSocket connections that costs little while idle:
// OpenSSL reads the socket itself (no BIO pair, no copy buffers), and with
// SSL_MODE_RELEASE_BUFFERS its record buffers are freed between messages. Asio's
// ssl::stream keeps about 70 KB of buffers per connection for its lifetime, which
// thousands of idle apps cannot afford.
//
// Encrypted bytes go to the socket through an outbox of our own rather than straight
// from OpenSSL: a connection with several frames to send encrypts them all into the
// outbox and sends them with one system call.
//
// Made from the listener's TLS stream once its handshakes are done. What the peer had
// already sent by then (its first frames right behind the upgrade request) is carried
// over: the bytes the listener read past the request, the decrypted bytes OpenSSL
// holds, the encrypted ones Asio had read from the socket; reads give them first, in
// that order. Not thread-safe: its owner serialises every call.
#pragma once

#include "net/websocket_upgrade.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class LeanTlsStream {
public:
    // A plain I/O-context executor: the owner's lock, not a strand, orders the calls.
    using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

    // Takes the TLS session and socket out of `stream`, which must run on an
    // io_context, with `alreadyRead`, the decrypted bytes read past the request.
    // Nothing when the connection cannot be carried over (it is then lost).
    static std::optional<LeanTlsStream> takeFrom(TlsStream& stream, std::string alreadyRead = {});

    LeanTlsStream(LeanTlsStream&& other) noexcept;
    LeanTlsStream& operator=(LeanTlsStream&&) = delete;
    ~LeanTlsStream();

    socket_type& socket() { return socket_; }
    SSL* native_handle() { return ssl_; }

    // Encrypts bytes into the outbox as TLS records, in order with every other write.
    // False when the TLS session failed.
    bool encrypt(std::string_view bytes);

    enum class Sent { All, WouldBlock, Failed, TlsFailed };
    // Sends what the socket takes now, without waiting. An empty outbox gives its
    // memory back.
    Sent sendOutbox();
    // encrypt() and sendOutbox() in one step, for an empty outbox: the records are made
    // in a buffer of the calling thread and sent from there, and only what the socket
    // does not take now is kept in the outbox. TlsFailed when the TLS session failed.
    Sent encryptAndSend(std::string_view bytes);
    bool outboxEmpty() const;

    enum class Read { Data, WouldBlock, Closed, Failed };
    // One SSL_read without waiting (the bytes read before the take come first): Data
    // with `got` bytes, WouldBlock when the socket has nothing more, Closed on
    // close_notify or end of stream.
    Read read(char* buffer, std::size_t size, std::size_t& got);
    // Frees OpenSSL's record buffers when nothing waits in them; a silent connection
    // would otherwise keep them.
    void releaseIdleBuffers();

    // Sends close_notify if it goes out at once, then closes the socket.
    void teardown();

    // Bytes read before the take, given out before anything new.
    struct Carried {
        std::string bytes;
        std::size_t used = 0;
        // Copies up to `size` of what is left; the bytes are freed once all are out.
        std::size_t take(char* out, std::size_t size);
        bool empty() const { return used >= bytes.size(); }
    };

    // Encrypted bytes waiting for the socket, those read before the take that OpenSSL
    // reads first, and the socket, for OpenSSL's reads.
    struct Outbox;

private:
    LeanTlsStream(socket_type socket, SSL* ssl, std::unique_ptr<Outbox> outbox, Carried alreadyRead);

    socket_type socket_;
    SSL* ssl_;
    std::unique_ptr<Outbox> outbox_;  // on the heap: OpenSSL's BIO points at it
    Carried alreadyRead_;             // decrypted bytes read past the request
};
