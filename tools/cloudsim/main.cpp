// cloudsim: a stand-in for the cloud service over HTTPS, for tests and local runs.
// It answers the cloud endpoints and the IP lookup, records what it receives, and is
// steered through /_control/ on the same port (see cloud_service.h).
//
//   cloudsim --port N --cert FILE --key FILE
//
// With --port 0 it picks a free port; the first line on standard output is always
// "PORT <n>". Everything else goes to standard error.
#include "tools/cloudsim/cloud_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
struct Options {
    int port = 0;
    std::string cert;
    std::string key;
};

int usage(const std::string& problem) {
    std::cerr << "cloudsim: " << problem << "\nusage: cloudsim --port N --cert FILE --key FILE\n";
    return 2;
}

// One connection: TLS handshake, then requests until the peer closes.
void serve(tcp::socket socket, ssl::context& tls, cloudsim::CloudService& service) {
    beast::error_code ec;
    // Small replies go out at once instead of waiting for the peer's delayed ACK.
    socket.set_option(tcp::no_delay(true), ec);
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    const long long connection = service.newConnection();
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(8 * 1024 * 1024);
        http::read(stream, buffer, parser, ec);
        if (ec) break;
        auto& request = parser.get();
        cloudsim::Reply reply = service.handle(std::string(request.method_string()),
                                               std::string(request.target()), request.body(), connection);
        if (reply.hang) {
            // Keep the connection open without answering until the client gives up.
            char byte;
            while (!ec) stream.read_some(asio::buffer(&byte, 1), ec);
            break;
        }
        http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
        response.set(http::field::server, "cloudsim");
        response.set(http::field::content_type, reply.contentType);
        response.keep_alive(request.keep_alive());
        response.body() = std::move(reply.body);
        response.prepare_payload();
        http::write(stream, response, ec);
        if (ec || !response.keep_alive()) break;
    }
    stream.shutdown(ec);
}

void acceptLoop(tcp::acceptor& acceptor, ssl::context& tls, cloudsim::CloudService& service) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(acceptor.get_executor());
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread(serve, std::move(socket), std::ref(tls), std::ref(service)).detach();
    }
}
}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage("missing value for " + arg);
        std::string value = argv[++i];
        if (arg == "--port") {
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
            if (ec != std::errc() || end != value.data() + value.size() || options.port < 0 || options.port > 65535)
                return usage("bad port " + value);
        } else if (arg == "--cert") {
            options.cert = value;
        } else if (arg == "--key") {
            options.key = value;
        } else {
            return usage("unknown option " + arg);
        }
    }
    if (options.cert.empty() || options.key.empty()) return usage("--cert and --key are required");

    try {
        ssl::context tls(ssl::context::tls_server);
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
        tls.use_certificate_chain_file(options.cert);
        tls.use_private_key_file(options.key, ssl::context::pem);

        asio::io_context io;
        // Loopback only: IPv4 always, IPv6 on the same port when the host has it.
        tcp::acceptor v4(io, tcp::endpoint(asio::ip::address_v4::loopback(), options.port));
        unsigned short port = v4.local_endpoint().port();
        std::unique_ptr<tcp::acceptor> v6;
        try {
            v6 = std::make_unique<tcp::acceptor>(io);
            tcp::endpoint endpoint(asio::ip::address_v6::loopback(), port);
            v6->open(endpoint.protocol());
            v6->set_option(asio::ip::v6_only(true));
            v6->set_option(asio::socket_base::reuse_address(true));
            v6->bind(endpoint);
            v6->listen();
        } catch (const std::exception&) {
            v6.reset();
        }

        cloudsim::CloudService service;
        std::printf("PORT %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
        std::cerr << "cloudsim listening on port " << port << (v6 ? " (IPv4 and IPv6)" : " (IPv4)") << "\n";

        std::thread v6Thread;
        if (v6) v6Thread = std::thread(acceptLoop, std::ref(*v6), std::ref(tls), std::ref(service));
        acceptLoop(v4, tls, service);
    } catch (const std::exception& e) {
        std::cerr << "cloudsim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
