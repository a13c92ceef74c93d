// api_load: 64 keep-alive TLS clients (by default) send encrypted "/api" requests to a
// running server, one request type per phase, as fast as the server answers; prints
// requests per second and p50/p99 latency of each phase, and the replies that were not
// statusCode 200.
//
// The server must hold the data the phases ask for (scripts/bench api_load seeds it):
// extensions 10000..19999 in the PBX, users with bindings, and call-detail rows for the
// user given with --cdr-user.
//
// MORE_EXTENSIONS asks for pages spread evenly over the whole directory; the phase
// MORE_EXTENSIONS_FIRST asks only for the first page, the one an app opens with.
//
//   api_load --port P [--ca FILE] [--clients N] [--seconds S] [--cdr-user NAME]
//            [--phases PING,GET_EXTENSION,MORE_EXTENSIONS,MORE_EXTENSIONS_FIRST,CDR_MORE]
//            [--wait-extension NUMBER]
#include "bench/bench_figures.h"
#include "cloud/aes.h"
#include "core/json.h"
#include "tools/cloudsim/defaults.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    unsigned short port = 8180;
    std::string ca;
    int clients = 64;
    int seconds = 10;
    std::string cdrUser = "user1@bench.test";
    std::string waitExtension;  // GET_EXTENSION must find it before the phases start
    std::vector<std::string> phases = {"PING", "GET_EXTENSION", "MORE_EXTENSIONS", "MORE_EXTENSIONS_FIRST",
                                       "CDR_MORE"};
};

// Extension numbers the bench data holds.
constexpr int firstExtension = 10000, extensionCount = 10000;

std::string envelope(const Json& request) {
    auto data = AesEncrypt(encodeJson(request), cloudsim::defaultKey, cloudsim::defaultIv);
    if (!data) throw std::runtime_error(data.error().message);
    return encodeJson(Json{{"data", *data}});
}

// A few hundred different bodies per phase, so the server does not answer one request
// over and over.
std::vector<std::string> bodiesFor(const std::string& phase, const Options& options) {
    std::vector<std::string> bodies;
    std::mt19937 random(7);
    for (int i = 0; i < 256; ++i) {
        Json request = {{"type", phase}};
        if (phase == "MORE_EXTENSIONS_FIRST") {
            request = {{"type", "MORE_EXTENSIONS"}, {"skip", 0}, {"page_num", 1}};
        } else if (phase == "GET_EXTENSION") {
            request["exten"] = std::to_string(firstExtension + static_cast<int>(random() % extensionCount));
        } else if (phase == "MORE_EXTENSIONS") {
            request["skip"] = (random() % (extensionCount / 200)) * 200;
            request["page_num"] = 1;
        } else if (phase == "CDR_MORE") {
            request["username"] = options.cdrUser;
            request["pagenum"] = 1;
        }
        bodies.push_back(envelope(request));
    }
    return bodies;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A TLS connection to the server (host name "localhost" for the certificate).
std::unique_ptr<TlsStream> openConnection(net::io_context& ioc, ssl::context& tls, unsigned short port) {
    auto stream = std::make_unique<TlsStream>(ioc, tls);
    SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
    tcp::resolver resolver(ioc);
    beast::get_lowest_layer(*stream).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    stream->handshake(ssl::stream_base::client);
    return stream;
}

// One POST /api on the connection and its response.
http::response<http::string_body> postApi(TlsStream& stream, beast::flat_buffer& buffer, const std::string& body) {
    http::request<http::string_body> request{http::verb::post, "/api", 11};
    request.set(http::field::host, "localhost");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
}

struct PhaseResult {
    std::mutex mutex;
    std::vector<double> latenciesMs;
    long failures = 0;
    std::string firstFailure;
};

// One client: a keep-alive connection, reopened after an error, sending until `end`.
void runClient(const Options& options, ssl::context& tls, const std::vector<std::string>& bodies, int index,
               Clock::time_point end, PhaseResult& result) {
    net::io_context ioc;
    std::vector<double> latencies;
    long failures = 0;
    std::string firstFailure;
    size_t next = static_cast<size_t>(index);
    while (Clock::now() < end) {
        try {
            auto stream = openConnection(ioc, tls, options.port);
            beast::flat_buffer buffer;
            while (Clock::now() < end) {
                auto sent = Clock::now();
                auto response = postApi(*stream, buffer, bodies[next++ % bodies.size()]);
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                const std::string& body = response.body();
                if (response.result_int() != 200 || body.find("\"statusCode\":200") == std::string::npos) {
                    if (failures++ == 0) firstFailure = std::to_string(response.result_int()) + " " + body.substr(0, 200);
                }
                if (!response.keep_alive()) break;
            }
        } catch (const std::exception& e) {
            if (failures++ == 0) firstFailure = e.what();
        }
    }
    std::lock_guard lock(result.mutex);
    result.latenciesMs.insert(result.latenciesMs.end(), latencies.begin(), latencies.end());
    result.failures += failures;
    if (result.firstFailure.empty()) result.firstFailure = firstFailure;
}

// One request on a fresh connection; the reply body, or the error's text.
std::string sendOnce(const Options& options, ssl::context& tls, const std::string& body) {
    try {
        net::io_context ioc;
        auto stream = openConnection(ioc, tls, options.port);
        beast::flat_buffer buffer;
        return postApi(*stream, buffer, body).body();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The server loads the PBX's extensions after it starts listening.
bool waitForExtension(const Options& options, ssl::context& tls) {
    std::string body = envelope({{"type", "GET_EXTENSION"}, {"exten", options.waitExtension}});
    auto deadline = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
        if (sendOnce(options, tls, body).find("\"statusCode\":200") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

void runPhase(const std::string& phase, const Options& options, ssl::context& tls) {
    std::vector<std::string> bodies = bodiesFor(phase, options);
    PhaseResult result;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(options.seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i)
        clients.emplace_back(runClient, std::cref(options), std::ref(tls), std::cref(bodies), i, end, std::ref(result));
    for (std::thread& client : clients) client.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-21s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  (%zu requests, %ld not 200)\n", phase.c_str(),
                static_cast<double>(result.latenciesMs.size()) / elapsed, percentile(result.latenciesMs, 0.50),
                percentile(result.latenciesMs, 0.99), result.latenciesMs.size(), result.failures);
    if (!result.firstFailure.empty()) std::printf("  first failure: %s\n", result.firstFailure.c_str());
    std::fflush(stdout);
}

std::vector<std::string> splitPhases(const std::string& text) {
    std::vector<std::string> phases;
    std::stringstream in(text);
    for (std::string phase; std::getline(in, phase, ',');)
        if (!phase.empty()) phases.push_back(phase);
    return phases;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--port") options.port = static_cast<unsigned short>(std::atoi(value.c_str()));
        else if (flag == "--ca") options.ca = value;
        else if (flag == "--clients") options.clients = std::atoi(value.c_str());
        else if (flag == "--seconds") options.seconds = std::atoi(value.c_str());
        else if (flag == "--cdr-user") options.cdrUser = value;
        else if (flag == "--phases") options.phases = splitPhases(value);
        else if (flag == "--wait-extension") options.waitExtension = value;
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    ssl::context tls(ssl::context::tls_client);
    if (!options.ca.empty()) {
        tls.load_verify_file(options.ca);
        tls.set_verify_mode(ssl::verify_peer);
    }
    if (!options.waitExtension.empty()) {
        auto start = Clock::now();
        if (!waitForExtension(options, tls)) {
            std::cerr << "extension " << options.waitExtension << " never reached the server\n";
            return 1;
        }
        std::printf("extensions loaded %.1f s after the first try\n",
                    std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("api_load: %d clients, %d s per phase, port %u\n", options.clients, options.seconds, options.port);
    for (const std::string& phase : options.phases) runPhase(phase, options, tls);
    return 0;
}
