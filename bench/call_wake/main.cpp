// call_wake: N concurrent calls, each to an extension of its own whose app is connected
// over TLS WebSocket; every --asleep-every'th app (default every second) reports itself
// asleep, so its user is pushed too. pbxsim
// places every call over FastAGI at once; each app registers its SIP contact when
// INCOMING_CALL arrives, and the call is rung and answered. Prints p50/p99 from the
// AGI connection to INCOMING_CALL at the app and to the PUSH_NOTIFY_DATA at the cloud
// stand-in, and how many calls ended answered (none may be lost).
//
//   call_wake --port P --control-port C --agi HOST:PORT --cloud URL --ca FILE [--calls 500]
//             [--asleep-every 2] [--pid SERVER_PID]
//
// All times come from the one monotonic clock of this machine: pbxsim stamps the AGI
// connection, cloudsim the push's arrival, the apps INCOMING_CALL's.
#include "bench/bench_figures.h"
#include "bench/pbxsim_control.h"
#include "core/json.h"
#include "core/settings.h"
#include "net/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

long long nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// pbxsim's control port with JSON in and out.
class Control {
public:
    explicit Control(int port) : pbx_(port) {}
    Json ask(const Json& request) { return parseJson(pbx_.ask(encodeJson(request))).value_or(Json()); }

private:
    PbxsimControl pbx_;
};

struct Options {
    unsigned short port = 8180;
    int controlPort = 0;
    std::string agi, cloud, ca;
    int calls = 500;
    int asleepEvery = 2;  // app i reports itself asleep (and is pushed) when i % asleepEvery == 0; 0: none
    long pid = 0;         // the server's, for its CPU time
};

const int firstExten = 30000;

std::string usernameOf(int i) { return "callee" + std::to_string(i) + "@bench.test"; }

struct AppResult {
    std::atomic<long long> incomingUs{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> registered{false};
    std::string error;
};

void runApp(const Options& o, int i, AppResult& result) {
    try {
        net::io_context ioc;
        ssl::context tls(ssl::context::tls_client);
        tls.load_verify_file(o.ca);
        tls.set_verify_mode(ssl::verify_peer);
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, tls);
        beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), o.port));
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.handshake("localhost", "/ws");
        beast::flat_buffer buffer;
        ws.read(buffer);  // PING
        buffer.consume(buffer.size());
        char token[64];
        std::snprintf(token, sizeof token, "callwake-bench-token-%08d-0123456789abcdef", i);
        ws.write(net::buffer(encodeJson(Json{{"type", "REGISTER"}, {"exten", std::to_string(firstExten + i)},
                                             {"device_token", token}, {"device_type", "android"},
                                             {"username", usernameOf(i)},
                                             {"awake_status", o.asleepEvery > 0 && i % o.asleepEvery == 0 ? "0" : "1"}})));
        for (;;) {
            ws.read(buffer);
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (text == R"({"type":"REGISTER 200"})") break;
        }
        // Connected to pbxsim before the calls start: an app still waiting for its
        // control connection would read its INCOMING_CALL late.
        Control control(o.controlPort);
        result.registered = true;
        for (;;) {
            ws.read(buffer);
            std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (text.find(R"("type":"INCOMING_CALL")") != std::string::npos) {
                result.incomingUs = nowUs();
                control.ask(Json{{"cmd", "register_contact"}, {"aor", std::to_string(firstExten + i)}});
            } else if (text.find(R"("type":"CALL_ENDED")") != std::string::npos) {
                result.ended = true;
                break;
            }
        }
        ws.close(websocket::close_code::normal);
    } catch (const std::exception& e) {
        result.error = e.what();
    }
}

void report(const char* what, std::vector<double> ms) {
    std::printf("  %-34s p50 %7.2f ms   p99 %7.2f ms   (%zu samples)\n", what, percentile(ms, 0.5), percentile(ms, 0.99),
                ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--port") o.port = static_cast<unsigned short>(std::stoi(v));
        else if (a == "--control-port") o.controlPort = std::stoi(v);
        else if (a == "--agi") o.agi = v;
        else if (a == "--cloud") o.cloud = v;
        else if (a == "--ca") o.ca = v;
        else if (a == "--calls") o.calls = std::stoi(v);
        else if (a == "--asleep-every") o.asleepEvery = std::stoi(v);
        else if (a == "--pid") o.pid = std::stol(v);
    }
    Settings settings;
    settings.caFile = o.ca;
    setSettings(settings);

    std::vector<AppResult> results(static_cast<size_t>(o.calls));
    std::vector<std::thread> apps;
    for (int i = 0; i < o.calls; ++i) apps.emplace_back(runApp, std::cref(o), i, std::ref(results[static_cast<size_t>(i)]));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& r : results)
        while (!r.registered && r.error.empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    httpPostJson(o.cloud + "/_control/reset", "{}");

    Control control(o.controlPort);
    const double serverCpuBefore = o.pid ? processCpuSeconds(o.pid) : 0;
    std::vector<int> ids;
    for (int i = 0; i < o.calls; ++i) {
        Json answer = control.ask(Json{{"cmd", "call"}, {"agi", o.agi}, {"exten", std::to_string(firstExten + i)},
                                       {"from", "1001"}, {"from_name", "Bench"}, {"answer_ms", 100}, {"talk_ms", 100}});
        ids.push_back(answer.value("id", -1));
    }
    for (auto& app : apps) app.join();

    // The calls' AGI connection times and outcomes.
    std::map<std::string, long long> connectedByExten;
    int answered = 0, lost = 0;
    for (int i = 0; i < o.calls; ++i) {
        Json state;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            state = control.ask(Json{{"cmd", "call_state"}, {"id", ids[static_cast<size_t>(i)]}});
            if (state.value("done", false)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        connectedByExten[std::to_string(firstExten + i)] = state.value("connected_us", 0LL);
        std::string outcome = state.contains("variables") ? state["variables"].value("TANDREL_CALL_OUTCOME", "") : "";
        if (outcome == "ANSWERED") ++answered;
        else ++lost;
    }
    // Less at the mercy of the machine's other tenants than the latencies: what the server
    // spent on the calls, from the first placed to the last ended.
    const double serverCpu = o.pid ? processCpuSeconds(o.pid) - serverCpuBefore : 0;

    std::vector<double> toApp, toPush;
    for (int i = 0; i < o.calls; ++i) {
        const AppResult& r = results[static_cast<size_t>(i)];
        if (!r.error.empty() && lost < 5) std::fprintf(stderr, "app %d: %s\n", i, r.error.c_str());
        if (r.incomingUs > 0) toApp.push_back(double(r.incomingUs - connectedByExten[std::to_string(firstExten + i)]) / 1000.0);
    }
    auto requests = httpGet(o.cloud + "/_control/requests");
    if (requests) {
        if (auto list = parseJson(requests->body); list && list->is_array()) {
            for (const Json& r : *list) {
                auto body = parseJson(r.value("body", ""));
                if (!body || body->value("action", "") != "PUSH_NOTIFY_DATA") continue;
                auto data = parseJson(body->value("notif_data", ""));
                if (!data || data->value("type", "") != "INCOMING_CALL") continue;
                auto it = connectedByExten.find(data->value("exten", ""));
                if (it != connectedByExten.end()) toPush.push_back(double(r.value("at_us", 0LL) - it->second) / 1000.0);
            }
        }
    }
    std::printf("call_wake: %d concurrent calls, one app and one extension each\n", o.calls);
    // How the burst was spread: the calls' placement, and when the last app was alerted.
    long long firstUs = 0, lastUs = 0, lastIncomingUs = 0;
    for (const auto& [exten, at] : connectedByExten) {
        if (at <= 0) continue;
        firstUs = firstUs == 0 ? at : std::min(firstUs, at);
        lastUs = std::max(lastUs, at);
    }
    for (const AppResult& r : results) lastIncomingUs = std::max(lastIncomingUs, r.incomingUs.load());
    std::printf("  calls placed within %.1f ms; the last INCOMING_CALL %.1f ms after the first call\n",
                double(lastUs - firstUs) / 1000.0, double(lastIncomingUs - firstUs) / 1000.0);
    report("AGI connection -> INCOMING_CALL", toApp);
    report("AGI connection -> PUSH_NOTIFY_DATA", toPush);
    if (o.pid) std::printf("  server CPU for the calls %.0f ms, %.2f ms a call\n", serverCpu * 1000, serverCpu * 1000 / o.calls);
    std::printf("  answered %d of %d, lost %d\n", answered, o.calls, lost);
    return lost == 0 ? 0 : 1;
}
