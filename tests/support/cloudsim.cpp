/*
 * Starts the cloudsim tool as a child process, learns its port from what it prints, and then
 * steers it with JSON over HTTPS. The port parsed in the constructor feeds both the URLs and the
 * control requests, so construction either yields a usable port or throws. configure(), reset()
 * and requests() go through control(), which makes a new TLS connection for the call and turns a
 * transport failure or a status other than 200 into std::runtime_error. waitForRequests() polls
 * requests().
 */
#include "tests/support/cloudsim.h"

#include "tests/support/certs.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <stdexcept>
#include <thread>

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct ControlReply {
    int status = 0;
    std::string body;
};

// One request over TLS to 127.0.0.1, checked against the test CA for the name localhost.
ControlReply controlRequest(int port, http::verb method, const std::string& target, const std::string& body) {
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(testCertificates().caFile);
    tls.set_verify_mode(ssl::verify_peer);
    // The socket connects straight to the loopback address, so the name localhost is never
    // resolved; it serves only for SNI and for the certificate check.
    ssl::stream<tcp::socket> stream(io, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.set_verify_callback(ssl::host_name_verification("localhost"));
    stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    stream.handshake(ssl::stream_base::client);

    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "localhost");
    request.set(http::field::content_type, "application/json");
    // One connection carries one request, so the server is told not to keep it open.
    request.keep_alive(false);
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    // The response has been read in full by now, so a peer that skips the TLS closing exchange
    // must not turn a good answer into a failure.
    beast::error_code ignored;
    stream.shutdown(ignored);
    return {static_cast<int>(response.result_int()), response.body()};
}
}  // namespace

std::string cloudsimBinary() { return std::string(TANDREL_BINARY_DIR) + "/tools/cloudsim"; }

CloudSim::CloudSim(CloudSimOptions options) {
    const auto& certs = testCertificates();
    ChildOptions child;
    child.program = cloudsimBinary();
    // Port 0 leaves the choice to the child, which prints the real number. Certificate and key
    // fall back separately, so a test that replaces one must supply the other to match.
    child.args = {"--port", "0", "--cert", options.certificate.empty() ? certs.certificate : options.certificate,
                  "--key", options.key.empty() ? certs.key : options.key};
    process_ = std::make_unique<ChildProcess>(child);
    // Waits for the line end rather than for "PORT ", so that the number is complete before it is
    // parsed.
    if (!process_->waitForStdout("\n", std::chrono::seconds(20)) || process_->stdoutText().rfind("PORT ", 0) != 0)
        throw std::runtime_error("cloudsim did not start: " + process_->stderrText());
    std::string line = process_->stdoutText();
    // For "PORT 40123\n" the line end is at index 10, so five characters from index 5 give 40123.
    port_ = std::stoi(line.substr(5, line.find('\n') - 5));
}

CloudSim::~CloudSim() { process_->stop(); }

std::string CloudSim::baseUrl() const { return "https://localhost:" + std::to_string(port_); }
std::string CloudSim::ipLookupUrl() const { return baseUrl() + "/ip"; }

std::string CloudSim::control(const std::string& method, const std::string& target, const std::string& body) {
    ControlReply reply;
    try {
        // A method other than "GET" is sent as POST.
        reply = controlRequest(port_, method == "GET" ? http::verb::get : http::verb::post, target, body);
    } catch (const std::exception& e) {
        throw std::runtime_error("cloudsim " + target + " failed: " + e.what());
    }
    if (reply.status != 200)
        throw std::runtime_error("cloudsim " + target + " answered " + std::to_string(reply.status) + ": " + reply.body);
    return reply.body;
}

void CloudSim::configure(const Json& config) { control("POST", "/_control/config", encodeJson(config)); }

void CloudSim::reset() { control("POST", "/_control/reset", "{}"); }

std::vector<CloudRequest> CloudSim::requests() {
    auto list = parseJson(control("GET", "/_control/requests", ""));
    if (!list || !list->is_array()) throw std::runtime_error("cloudsim sent an unreadable request list");
    std::vector<CloudRequest> result;
    // A missing path or body throws from at(), while a missing connection number becomes 0.
    for (const auto& entry : *list)
        result.push_back({entry.at("path").get<std::string>(), entry.at("body").get<std::string>(),
                          entry.value("connection", 0LL)});
    return result;
}

std::vector<CloudRequest> CloudSim::waitForRequests(size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto list = requests();
        // Running out of time returns the short list instead of throwing, so callers must check
        // its size. Even a zero time-out makes one query.
        if (list.size() >= count || std::chrono::steady_clock::now() >= deadline) return list;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
