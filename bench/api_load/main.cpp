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
// MIXED sends all four kinds at once (PING, GET_EXTENSION, MORE_EXTENSIONS, CDR_MORE in
// turn on every connection) while one more client changes the public flag of
// --watch-extension through ADMIN_EDIT_EXTENSION (as --admin) five times a second and
// another reads the first page until each change shows: it prints the figures of each
// kind, how long a change took to reach the pages, and the extension pages that did
// not hold a full 200 rows.
//
// --floor R (the requests per second of the same client against bench/tls_floor)
// prints each phase's rate as a share of it.
//
//   api_load --port P [--ca FILE] [--clients N] [--seconds S] [--cdr-user NAME]
//            [--phases PING,GET_EXTENSION,MORE_EXTENSIONS,MORE_EXTENSIONS_FIRST,CDR_MORE,MIXED]
//            [--wait-extension NUMBER] [--floor R] [--admin NAME] [--watch-extension NUMBER]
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

#include <algorithm>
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
#include <string_view>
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
                                       "CDR_MORE", "MIXED"};
    double floor = 0;  // requests per second of tls_floor; 0: not known
    std::string admin = "admin@bench.test";
    std::string watchExtension = "10002";
};

// The kinds MIXED sends, in turn.
const std::vector<std::string> mixedKinds = {"PING", "GET_EXTENSION", "MORE_EXTENSIONS", "CDR_MORE"};

// Extension numbers the bench data holds.
constexpr int firstExtension = 10000, extensionCount = 10000;

std::string envelope(const Json& request) {
    auto data = AesEncrypt(encodeJson(request), cloudsim::defaultKey, cloudsim::defaultIv);
    if (!data) throw std::runtime_error(data.error().message);
    return encodeJson(Json{{"data", *data}});
}

// A few hundred different bodies per phase, so the server does not answer one request
// over and over.
std::vector<std::string> bodiesFor(const std::string& phase, const Options& options, unsigned seed = 7) {
    std::vector<std::string> bodies;
    std::mt19937 random(seed);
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

// A request body and the kind it counts under.
struct Body {
    size_t kind;
    std::string text;
    bool fullPage = false;  // an extension page well inside the directory: 200 rows
};

struct PhaseResult {
    std::mutex mutex;
    std::vector<std::vector<double>> latenciesMs;  // per kind
    long failures = 0;
    long shortPages = 0;
    std::string firstFailure;
};

size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// One client: a keep-alive connection, reopened after an error, sending until `end`.
void runClient(const Options& options, ssl::context& tls, const std::vector<Body>& bodies, int index,
               Clock::time_point end, PhaseResult& result) {
    net::io_context ioc;
    std::vector<std::vector<double>> latencies(result.latenciesMs.size());
    long failures = 0, shortPages = 0;
    std::string firstFailure;
    size_t next = static_cast<size_t>(index);
    while (Clock::now() < end) {
        try {
            auto stream = openConnection(ioc, tls, options.port);
            beast::flat_buffer buffer;
            while (Clock::now() < end) {
                const Body& body = bodies[next++ % bodies.size()];
                auto sent = Clock::now();
                auto response = postApi(*stream, buffer, body.text);
                latencies[body.kind].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                const std::string& reply = response.body();
                if (response.result_int() != 200 || reply.find("\"statusCode\":200") == std::string::npos) {
                    if (failures++ == 0) firstFailure = std::to_string(response.result_int()) + " " + reply.substr(0, 200);
                } else if (body.fullPage && count(reply, "\"number\":") != 200) {
                    ++shortPages;
                }
                if (!response.keep_alive()) break;
            }
        } catch (const std::exception& e) {
            if (failures++ == 0) firstFailure = e.what();
        }
    }
    std::lock_guard lock(result.mutex);
    for (size_t k = 0; k < latencies.size(); ++k)
        result.latenciesMs[k].insert(result.latenciesMs[k].end(), latencies[k].begin(), latencies[k].end());
    result.failures += failures;
    result.shortPages += shortPages;
    if (result.firstFailure.empty()) result.firstFailure = firstFailure;
}

// MIXED's writer and watcher: the writer sets the watched extension's public flag to
// "1" and "0" in turn; the watcher reads the first pages until the flag shows, and
// keeps how long each change took from the writer's reply to the page.
struct ChangeWatch {
    std::mutex mutex;
    std::string written;            // the value the last change wrote
    Clock::time_point writtenAt{};  // when its reply came
    bool seen = true;
    std::vector<double> delaysMs;
    long writeFailures = 0;
};

void runWriter(const Options& options, ssl::context& tls, Clock::time_point end, ChangeWatch& watch) {
    net::io_context ioc;
    try {
        auto stream = openConnection(ioc, tls, options.port);
        beast::flat_buffer buffer;
        for (int i = 0; Clock::now() < end; ++i) {
            const std::string value = i % 2 ? "0" : "1";
            auto response = postApi(*stream, buffer,
                                    envelope({{"type", "ADMIN_EDIT_EXTENSION"}, {"admin", options.admin},
                                              {"exten", options.watchExtension}, {"public_val", value}}));
            {
                std::lock_guard lock(watch.mutex);
                if (response.body().find("\"statusCode\":200") == std::string::npos) {
                    ++watch.writeFailures;
                } else {
                    watch.written = value;
                    watch.writtenAt = Clock::now();
                    watch.seen = false;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } catch (const std::exception&) {
        std::lock_guard lock(watch.mutex);
        ++watch.writeFailures;
    }
}

void runWatcher(const Options& options, ssl::context& tls, Clock::time_point end, ChangeWatch& watch) {
    net::io_context ioc;
    const std::string needle = "\"number\":\"" + options.watchExtension + "\"";
    try {
        auto stream = openConnection(ioc, tls, options.port);
        beast::flat_buffer buffer;
        long long skip = 0;
        while (Clock::now() < end) {
            auto response = postApi(*stream, buffer, envelope({{"type", "MORE_EXTENSIONS"}, {"skip", skip}}));
            const std::string& page = response.body();
            size_t at = page.find(needle);
            if (at == std::string::npos) {
                skip = (skip + 200) % (extensionCount * 2);  // look on the next page
                continue;
            }
            // The item's object is flat: its public flag lies between the braces around it.
            size_t open = page.rfind('{', at), close = page.find('}', at);
            std::string item = page.substr(open, close - open);
            std::lock_guard lock(watch.mutex);
            if (!watch.seen && item.find("\"public\":\"" + watch.written + "\"") != std::string::npos) {
                watch.seen = true;
                watch.delaysMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - watch.writtenAt).count());
            }
        }
    } catch (const std::exception&) {
    }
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

void printFigures(const std::string& name, std::vector<double>& latencies, double elapsed, const Options& options,
                  const std::string& more) {
    const double rate = static_cast<double>(latencies.size()) / elapsed;
    std::string share;
    if (options.floor > 0) share = "  " + std::to_string(static_cast<int>(100 * rate / options.floor + 0.5)) + " % of floor";
    std::printf("%-21s %8.0f requests/s  p50 %7.2f ms  p99 %7.2f ms  (%zu requests%s)%s\n", name.c_str(), rate,
                percentile(latencies, 0.50), percentile(latencies, 0.99), latencies.size(), more.c_str(),
                share.c_str());
}

void runPhase(const std::string& phase, const Options& options, ssl::context& tls) {
    const bool mixed = phase == "MIXED";
    const std::vector<std::string> kinds = mixed ? mixedKinds : std::vector<std::string>{phase};
    // MIXED: each connection sends the kinds in turn.
    std::vector<std::vector<std::string>> perKind;
    for (size_t k = 0; k < kinds.size(); ++k) perKind.push_back(bodiesFor(kinds[k], options, 7 + k));
    std::vector<Body> bodies;
    for (size_t i = 0; i < perKind[0].size(); ++i)
        for (size_t k = 0; k < kinds.size(); ++k)
            bodies.push_back({k, perKind[k][i], mixed && kinds[k] == "MORE_EXTENSIONS"});
    PhaseResult result;
    result.latenciesMs.resize(kinds.size());
    ChangeWatch watch;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(options.seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i)
        clients.emplace_back(runClient, std::cref(options), std::ref(tls), std::cref(bodies),
                             i * static_cast<int>(kinds.size() + 1), end, std::ref(result));
    if (mixed) {
        clients.emplace_back(runWriter, std::cref(options), std::ref(tls), end, std::ref(watch));
        clients.emplace_back(runWatcher, std::cref(options), std::ref(tls), end, std::ref(watch));
    }
    for (std::thread& client : clients) client.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& latencies : result.latenciesMs) all.insert(all.end(), latencies.begin(), latencies.end());
    printFigures(phase, all, elapsed, options, ", " + std::to_string(result.failures) + " not 200");
    if (mixed) {
        Options noShare = options;  // a share of the floor says something of the whole mix only
        noShare.floor = 0;
        for (size_t k = 0; k < kinds.size(); ++k)
            printFigures("  " + kinds[k], result.latenciesMs[k], elapsed, noShare, "");
        std::printf("  %ld extension pages without 200 rows; %zu changes reached the pages, p50 %.0f ms, "
                    "max %.0f ms (%ld changes refused)\n",
                    result.shortPages, watch.delaysMs.size(), percentile(watch.delaysMs, 0.50),
                    watch.delaysMs.empty() ? 0.0 : *std::max_element(watch.delaysMs.begin(), watch.delaysMs.end()),
                    watch.writeFailures);
    }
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
        else if (flag == "--floor") options.floor = std::atof(value.c_str());
        else if (flag == "--admin") options.admin = value;
        else if (flag == "--watch-extension") options.watchExtension = value;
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
