/*
 * Offers blocking HTTPS, TLS and TCP calls built on asynchronous Beast operations, because the
 * deadlines of beast::tcp_stream act only on those. A step sets a deadline, starts one operation
 * whose handler stores its result in local variables, and runs the io_context until that handler
 * has been called. httpsRequestFrom() takes a new connection through connect, handshake, write and
 * read, and reports a failure as text in the result. The two connection classes keep context,
 * stream and read buffer between calls, and need a successful open() before they send or read.
 */
#include "tests/support/https_client.h"

#include "tests/support/certs.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <optional>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Applies to a step, not to a whole request: connect, handshake, write and read may take 20
// seconds each, so 80 together, with name resolution on top.
constexpr std::chrono::seconds operationTimeout{20};

// Runs the context until the one pending operation has completed.
void runOnce(net::io_context& ioc) {
    // run() leaves the context stopped when it runs out of work, and a stopped context returns
    // from the next run() without calling the handler. The callers' handlers write to local
    // variables by reference, so they must have finished before this function returns.
    ioc.restart();
    ioc.run();
}

std::string lowerCase(std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

ssl::context makeClientContext() {
    ssl::context context(ssl::context::tls_client);
    context.load_verify_file(testCertificates().caFile);
    // Without verify_peer a TLS client accepts whatever certificate the server shows, and loading
    // the CA would have no effect.
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

beast::error_code connectTcp(net::io_context& ioc, beast::tcp_stream& stream, const std::string& host,
                             unsigned short port, const std::string& localAddress = {}) {
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return ec;
    if (!localAddress.empty()) {
        // Leaves from the given address: the first resolved endpoint of its family only.
        tcp::endpoint local(net::ip::make_address(localAddress, ec), 0);
        if (ec) return ec;
        for (const auto& entry : results) {
            if (entry.endpoint().protocol() != local.protocol()) continue;
            // bind() needs an open socket and has to come before the connect, which would
            // otherwise pick the source address itself. Port 0 in the local endpoint leaves the
            // source port to the system.
            stream.socket().open(local.protocol(), ec);
            if (!ec) stream.socket().bind(local, ec);
            if (ec) return ec;
            stream.expires_after(operationTimeout);
            stream.async_connect(entry.endpoint(), [&ec](beast::error_code e) { ec = e; });
            runOnce(ioc);
            return ec;
        }
        // Reached only when no resolved endpoint had the local address's family.
        return net::error::address_family_not_supported;
    }
    stream.expires_after(operationTimeout);
    // Tries the resolved endpoints in turn until one connects. This form closes the socket before
    // an attempt, which would lose a bind, so the branch above connects to a single endpoint
    // instead.
    stream.async_connect(results, [&ec](beast::error_code e, const tcp::endpoint&) { ec = e; });
    runOnce(ioc);
    return ec;
}

beast::error_code handshake(net::io_context& ioc, beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host) {
    beast::error_code parseError;
    net::ip::make_address(host, parseError);
    if (!parseError) {
        // An address is checked against the certificate's IP entries; it is never sent as SNI.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), host.c_str());
    } else {
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
            return beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
        stream.set_verify_callback(ssl::host_name_verification(host));
    }
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(operationTimeout);
    stream.async_handshake(ssl::stream_base::client, [&ec](beast::error_code e) { ec = e; });
    runOnce(ioc);
    return ec;
}

// Works for both stream types: get_lowest_layer() gives the TCP stream beneath TLS, or a plain TCP
// stream itself. The buffer only refers to the caller's bytes, which stay valid because runOnce()
// blocks until the write has ended.
template <class Stream>
beast::error_code writeAll(net::io_context& ioc, Stream& stream, const std::string& bytes) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(operationTimeout);
    net::async_write(stream, net::buffer(bytes), [&ec](beast::error_code e, std::size_t) { ec = e; });
    runOnce(ioc);
    return ec;
}

template <class Stream>
ReadOutcome readUntilClosedOn(net::io_context& ioc, Stream& stream, beast::flat_buffer& buffer,
                              std::chrono::milliseconds wait) {
    ReadOutcome outcome;
    // An earlier readResponse() may have read past the end of its response. Those bytes come
    // first, and are consumed so that they are not handed out twice.
    outcome.data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Set once, before the loop, so the wait covers all reads together and a peer that sends
    // slowly cannot prolong it.
    beast::get_lowest_layer(stream).expires_after(wait);
    for (;;) {
        char chunk[4096];
        beast::error_code ec;
        std::size_t n = 0;
        stream.async_read_some(net::buffer(chunk), [&](beast::error_code e, std::size_t got) {
            ec = e;
            n = got;
        });
        runOnce(ioc);
        outcome.data.append(chunk, n);
        // On a time-out the peer had not closed, so `closed` stays false. Beast closes the socket
        // when a deadline passes, so the connection cannot be used afterwards. Other errors, such
        // as end of stream or a reset, count as closed.
        if (ec == beast::error::timeout) return outcome;
        if (ec) {
            outcome.closed = true;
            return outcome;
        }
    }
}

template <class Stream>
HttpsResult readResponseOn(net::io_context& ioc, Stream& stream, beast::flat_buffer& buffer,
                           std::chrono::milliseconds wait) {
    HttpsResult result;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default body limit for responses to 256 MiB (268,435,456 bytes); a larger
    // body ends the read with an error.
    parser.body_limit(256ull * 1024 * 1024);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(wait);
    http::async_read(stream, buffer, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
    runOnce(ioc);
    // A failed read leaves the status at 0 and drops whatever part of the response had arrived.
    if (ec) {
        result.error = ec.message();
        return result;
    }
    auto& response = parser.get();
    result.status = static_cast<int>(response.result_int());
    // The multimap keeps repeated headers such as Set-Cookie, and lower-case names are what
    // HttpsResult::header() looks up.
    for (const auto& field : response)
        result.headers.emplace(lowerCase(std::string(field.name_string())), std::string(field.value()));
    result.body = std::move(response.body());
    return result;
}

}  // namespace

HttpsResult httpsRequest(const std::string& host, unsigned short port, const std::string& method,
                         const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) {
    return httpsRequestFrom({}, host, port, method, target, headers, body);
}

HttpsResult httpsRequestFrom(const std::string& localAddress, const std::string& host, unsigned short port,
                             const std::string& method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    HttpsResult failed;
    try {
        net::io_context ioc;
        ssl::context context = makeClientContext();
        beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
        if (auto ec = connectTcp(ioc, beast::get_lowest_layer(stream), host, port, localAddress)) {
            failed.error = "connect: " + ec.message();
            return failed;
        }
        if (auto ec = handshake(ioc, stream, host)) {
            failed.error = "handshake: " + ec.message();
            return failed;
        }
        http::request<http::string_body> request;
        request.method_string(method);
        request.target(target);
        request.version(11);
        request.set(http::field::host, host + ":" + std::to_string(port));
        // insert() adds without replacing, so repeated names are all sent, and a Host given by the
        // caller goes out beside the one set above.
        for (const auto& [name, value] : headers) request.insert(name, value);
        request.body() = body;
        // Sets Content-Length. POST and PUT get "Content-Length: 0" for an empty body, while a GET
        // without a body carries no such header.
        if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
        beast::error_code ec;
        beast::get_lowest_layer(stream).expires_after(operationTimeout);
        http::async_write(stream, request, [&ec](beast::error_code e, std::size_t) { ec = e; });
        runOnce(ioc);
        if (ec) {
            failed.error = "write: " + ec.message();
            return failed;
        }
        beast::flat_buffer buffer;
        HttpsResult result;
        if (method == "HEAD") {
            // A HEAD response has no body whatever its Content-Length says.
            http::response_parser<http::empty_body> parser;
            // Tells the parser that the message ends with its headers; otherwise the read would
            // wait for the announced body until the deadline.
            parser.skip(true);
            beast::get_lowest_layer(stream).expires_after(operationTimeout);
            http::async_read(stream, buffer, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
            runOnce(ioc);
            if (ec) {
                failed.error = "read: " + ec.message();
                return failed;
            }
            result.status = static_cast<int>(parser.get().result_int());
            for (const auto& field : parser.get())
                result.headers.emplace(lowerCase(std::string(field.name_string())), std::string(field.value()));
        } else {
            result = readResponseOn(ioc, stream, buffer, operationTimeout);
        }
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        return result;
    } catch (const std::exception& e) {
        // Setup that throws, such as loading the CA file, is reported in the same way as a network
        // failure, so callers only have to look at `error`.
        failed.error = e.what();
        return failed;
    }
}

// The order of the members matters: the stream uses ioc and context, so it is built after them and
// destroyed before them. The buffer lives as long as the connection, so bytes left over from one
// read reach the next.
struct TlsTestConnection::Impl {
    net::io_context ioc;
    ssl::context context = makeClientContext();
    beast::ssl_stream<beast::tcp_stream> stream{ioc, context};
    beast::flat_buffer buffer;
};

TlsTestConnection::TlsTestConnection() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TlsTestConnection::~TlsTestConnection() = default;

bool TlsTestConnection::open(const std::string& host, unsigned short port) {
    if (auto ec = connectTcp(impl_->ioc, beast::get_lowest_layer(impl_->stream), host, port)) {
        error_ = "connect: " + ec.message();
        return false;
    }
    if (auto ec = handshake(impl_->ioc, impl_->stream, host)) {
        error_ = "handshake: " + ec.message();
        return false;
    }
    return true;
}

bool TlsTestConnection::send(const std::string& bytes) {
    auto ec = writeAll(impl_->ioc, impl_->stream, bytes);
    // A later success does not clear the text, so the returned bool, not error(), tells whether a
    // call worked.
    if (ec) error_ = ec.message();
    return !ec;
}

ReadOutcome TlsTestConnection::readUntilClosed(std::chrono::milliseconds wait) {
    return readUntilClosedOn(impl_->ioc, impl_->stream, impl_->buffer, wait);
}

HttpsResult TlsTestConnection::readResponse(std::chrono::milliseconds wait) {
    return readResponseOn(impl_->ioc, impl_->stream, impl_->buffer, wait);
}

struct TcpTestConnection::Impl {
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    beast::flat_buffer buffer;
};

TcpTestConnection::TcpTestConnection() : impl_(std::make_unique<Impl>()) {}
TcpTestConnection::~TcpTestConnection() = default;

bool TcpTestConnection::open(const std::string& host, unsigned short port) {
    // An error_code is true when it holds an error, so the negation gives true on success.
    return !connectTcp(impl_->ioc, impl_->stream, host, port);
}

bool TcpTestConnection::send(const std::string& bytes) { return !writeAll(impl_->ioc, impl_->stream, bytes); }

ReadOutcome TcpTestConnection::readUntilClosed(std::chrono::milliseconds wait) {
    return readUntilClosedOn(impl_->ioc, impl_->stream, impl_->buffer, wait);
}
