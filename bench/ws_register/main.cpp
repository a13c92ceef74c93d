// ws_register: opens N TLS WebSocket connections to a running server, then has each
// send one REGISTER with its own device token, and prints what it cost the server:
// connections held, the server's resident memory before and after (per idle
// connection), REGISTER round trips per second and their p50/p99 time.
//
// Every connection has a time limit for its opening (TCP, TLS, WebSocket and the first
// PING) and for its REGISTER reply; one that misses it is counted as failed and closed,
// so a stalled connection never holds up the run.
//
//   ws_register --port P --pid SERVER_PID [--connections N] [--ca FILE] [--window W]
//               [--open-timeout SECONDS] [--register-timeout SECONDS]
#include "bench/bench_figures.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    unsigned short port = 8180;
    long pid = 0;
    int connections = 10000;
    int window = 200;  // handshakes or REGISTERs in flight at once
    int openTimeout = 30;      // seconds
    int registerTimeout = 10;  // seconds
    std::string ca;
};

struct Bench;

struct Client : std::enable_shared_from_this<Client> {
    Client(Bench& bench, net::io_context& ioc, ssl::context& tls, int index)
        : bench(bench), ws(ioc, tls), timer(ioc), index(index) {}

    void open();
    void sendRegister();
    // Starts the time limit of the current step; `fail` ends the step at most once.
    void arm(int seconds, const char* what);
    void fail(const std::string& what);
    // Ends the current step; false when it had already ended (timed out).
    bool settle();
    void readUntil(std::string prefix, std::function<void(std::string)> then);

    Bench& bench;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    net::steady_timer timer;
    beast::flat_buffer buffer;
    int index;
    std::string request;
    Clock::time_point sent;
    bool ok = false;
    bool stepOpen = false;
};

struct Bench {
    Options options;
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_client};
    std::vector<std::shared_ptr<Client>> clients;
    tcp::endpoint target;

    std::mutex mutex;
    int next = 0, finished = 0, failed = 0, timedOut = 0;
    std::vector<double> roundTripsMs;
    std::vector<Clock::time_point> replyTimes;
    std::string firstError;

    void failedWith(const std::string& what) {
        std::lock_guard lock(mutex);
        ++failed;
        if (firstError.empty()) firstError = what;
    }
};

void Client::arm(int seconds, const char* what) {
    stepOpen = true;
    timer.expires_after(std::chrono::seconds(seconds));
    timer.async_wait([self = shared_from_this(), what](beast::error_code ec) {
        if (ec || !self->stepOpen) return;
        {
            std::lock_guard lock(self->bench.mutex);
            ++self->bench.timedOut;
        }
        self->fail(std::string(what) + ": timed out");
        beast::get_lowest_layer(self->ws).close();  // whatever is pending ends with an error
    });
}

bool Client::settle() {
    if (!stepOpen) return false;
    stepOpen = false;
    timer.cancel();
    return true;
}

void Client::fail(const std::string& what) {
    if (!settle()) return;
    ok = false;
    bench.failedWith(what);
}

// Everything runs on the one client thread, so the handlers need no lock of their own.
void Client::open() {
    auto self = shared_from_this();
    arm(bench.options.openTimeout, "open");
    beast::get_lowest_layer(ws).async_connect(bench.target, [self](beast::error_code ec) {
        if (ec) return self->fail("connect: " + ec.message());
        SSL_set_tlsext_host_name(self->ws.next_layer().native_handle(), "localhost");
        self->ws.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
            if (ec) return self->fail("tls: " + ec.message());
            self->ws.async_handshake("localhost", "/ws", [self](beast::error_code ec) {
                if (ec) return self->fail("ws: " + ec.message());
                self->readUntil("{\"type\":\"PING\"", [self](std::string) {
                    self->ok = true;
                    std::lock_guard lock(self->bench.mutex);
                    ++self->bench.finished;
                });
            });
        });
    });
}

void Client::sendRegister() {
    auto self = shared_from_this();
    char tokenText[64];
    std::snprintf(tokenText, sizeof tokenText, "bench-device-token-%08d-0123456789abcdef", index);
    request = std::string(R"({"type":"REGISTER","exten":")") + std::to_string(10000 + index % 5000) +
              R"(","device_token":")" + tokenText + R"(","device_type":"ios","username":"bench)" +
              std::to_string(index) + "\"}";
    sent = Clock::now();
    arm(bench.options.registerTimeout, "REGISTER");
    ws.async_write(net::buffer(request), [self](beast::error_code ec, std::size_t) {
        if (ec) return self->fail("write: " + ec.message());
        self->readUntil("{\"type\":\"REGISTER", [self](std::string reply) {
            auto now = Clock::now();
            double ms = std::chrono::duration<double, std::milli>(now - self->sent).count();
            std::lock_guard lock(self->bench.mutex);
            if (reply != R"({"type":"REGISTER 200"})") {
                ++self->bench.failed;
                if (self->bench.firstError.empty()) self->bench.firstError = "reply: " + reply;
                return;
            }
            self->bench.roundTripsMs.push_back(ms);
            self->bench.replyTimes.push_back(now);
            ++self->bench.finished;
        });
    });
}

// Reads frames until one starts with `prefix` (the server also broadcasts PBX
// events to every connection), ends the step and hands that frame to `then`.
void Client::readUntil(std::string prefix, std::function<void(std::string)> then) {
    ws.async_read(buffer, [self = shared_from_this(), prefix = std::move(prefix),
                           then = std::move(then)](beast::error_code ec, std::size_t) mutable {
        if (ec) return self->fail(prefix.substr(9) + ": " + ec.message());
        std::string frame = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(self->buffer.size());
        if (!frame.starts_with(prefix)) return self->readUntil(std::move(prefix), std::move(then));
        if (!self->settle()) return;
        then(std::move(frame));
    });
}

// Starts `start(i)` for every client, keeping at most `window` unfinished at once.
template <class Start>
void runWindowed(Bench& bench, int count, Start start) {
    {
        std::lock_guard lock(bench.mutex);
        bench.finished = 0;
        bench.failed = 0;
    }
    int started = 0;
    for (;;) {
        int done;
        {
            std::lock_guard lock(bench.mutex);
            done = bench.finished + bench.failed;
        }
        if (done >= count) return;
        while (started < count && started - done < bench.options.window) {
            int i = started++;
            net::post(bench.ioc, [&start, i] { start(i); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Bench bench;
    Options& o = bench.options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--port") o.port = static_cast<unsigned short>(std::atoi(value.c_str()));
        else if (key == "--pid") o.pid = std::atol(value.c_str());
        else if (key == "--connections") o.connections = std::atoi(value.c_str());
        else if (key == "--window") o.window = std::max(1, std::atoi(value.c_str()));
        else if (key == "--ca") o.ca = value;
        else if (key == "--open-timeout") o.openTimeout = std::max(1, std::atoi(value.c_str()));
        else if (key == "--register-timeout") o.registerTimeout = std::max(1, std::atoi(value.c_str()));
        else {
            std::cerr << "unknown option " << key << "\n";
            return 2;
        }
    }
    if (!o.ca.empty()) {
        bench.tls.load_verify_file(o.ca);
        bench.tls.set_verify_mode(ssl::verify_peer);
    } else {
        bench.tls.set_verify_mode(ssl::verify_none);  // a throw-away server on this machine
    }
    bench.target = tcp::endpoint(net::ip::make_address("127.0.0.1"), o.port);

    auto work = net::make_work_guard(bench.ioc);
    std::thread runner([&] { bench.ioc.run(); });

    long rssBefore = residentKb(o.pid);
    for (int i = 0; i < o.connections; ++i)
        bench.clients.push_back(std::make_shared<Client>(bench, bench.ioc, bench.tls, i));

    auto openStart = Clock::now();
    runWindowed(bench, o.connections, [&](int i) { bench.clients[static_cast<size_t>(i)]->open(); });
    double openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
    int held = 0;
    for (auto& c : bench.clients) held += c->ok;
    std::string openError = bench.firstError;
    int openFailed = bench.failed, openTimedOut = bench.timedOut;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the server settle
    long rssIdle = residentKb(o.pid);

    {
        std::lock_guard lock(bench.mutex);
        bench.firstError.clear();
        bench.timedOut = 0;
    }
    auto registerStart = Clock::now();
    runWindowed(bench, o.connections, [&](int i) {
        auto& c = bench.clients[static_cast<size_t>(i)];
        if (c->ok) c->sendRegister();
        else {
            std::lock_guard lock(bench.mutex);
            ++bench.failed;
        }
    });
    double registerSeconds = std::chrono::duration<double>(Clock::now() - registerStart).count();
    long rssAfter = residentKb(o.pid);
    std::lock_guard lock(bench.mutex);  // late handlers may still run
    int registerFailed = bench.failed - (o.connections - held);

    // Sustained rate: the slowest tenth of the replies, by arrival.
    double slowestTenth = 0;
    std::string tenths;
    if (bench.replyTimes.size() >= 20) {
        std::vector<Clock::time_point> times = bench.replyTimes;
        std::sort(times.begin(), times.end());
        size_t tenth = times.size() / 10;
        Clock::time_point from = registerStart;
        for (size_t i = 1; i <= 10; ++i) {
            Clock::time_point to = times[std::min(times.size() - 1, i * tenth - 1)];
            double seconds = std::chrono::duration<double>(to - from).count();
            double rate = seconds > 0 ? double(tenth) / seconds : 0;
            if (i == 1 || rate < slowestTenth) slowestTenth = rate;
            tenths += " " + std::to_string(static_cast<long>(rate));
            from = to;
        }
    }

    std::printf("connections requested      %d\n", o.connections);
    std::printf("connections held           %d (opened in %.1f s; %d failed, %d of them timed out)%s%s\n", held,
                openSeconds, openFailed, openTimedOut, openError.empty() ? "" : ", first error: ", openError.c_str());
    std::printf("server RSS before          %ld KB\n", rssBefore);
    std::printf("server RSS, all idle       %ld KB (%.1f KB per connection)\n", rssIdle,
                held ? double(rssIdle - rssBefore) / held : 0.0);
    std::printf("server RSS after REGISTER  %ld KB (%.1f KB per connection)\n", rssAfter,
                held ? double(rssAfter - rssBefore) / held : 0.0);
    std::printf("REGISTER round trips       %zu in %.2f s = %.0f per second (window %d)%s%s\n",
                bench.roundTripsMs.size(), registerSeconds, bench.roundTripsMs.size() / registerSeconds, o.window,
                bench.firstError.empty() ? "" : ", first error: ", bench.firstError.c_str());
    std::printf("REGISTER failures          %d (%d timed out)\n", registerFailed, bench.timedOut);
    std::printf("REGISTER slowest tenth     %.0f per second (each tenth:%s)\n", slowestTenth, tenths.c_str());
    std::printf("REGISTER round trip p50    %.1f ms\n", percentile(bench.roundTripsMs, 0.50));
    std::printf("REGISTER round trip p99    %.1f ms\n", percentile(bench.roundTripsMs, 0.99));

    std::fflush(stdout);
    std::_Exit(0);  // the held connections end with the process
}
