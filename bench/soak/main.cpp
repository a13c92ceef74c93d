// soak: N apps stay connected to a running server for a number of minutes while a
// share of them reconnects and registers again every second and the PBX stand-in
// sends events that the server broadcasts to every app. Prints the server's resident
// memory every minute, so a leak or a table that only grows shows up as a slope.
//
// Every app keeps a read pending for as long as it lives, so it answers the server's
// keep-alive pings like a real one.
//
//   soak --port P --control-port C --pid SERVER_PID [--connections N] [--minutes M]
//        [--churn APPS_PER_SECOND] [--events EVENTS_PER_SECOND] [--ca FILE]
#include "bench/bench_figures.h"
#include "bench/pbxsim_control.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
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
    int controlPort = 0;
    long pid = 0;
    int connections = 10000;
    int minutes = 30;
    int churn = -1;  // apps reconnecting per second; default 1% of the apps
    int events = 2;  // PBX events per second
    std::string ca;
};

struct Counters {
    std::atomic<long> connected{0};
    std::atomic<long> registered{0};
    std::atomic<long> reconnects{0};
    std::atomic<long> failures{0};
    std::atomic<long> framesReceived{0};
};

// One app's connection. A reconnecting app gets a new App with the same index (and so
// the same device token and extension).
struct App : std::enable_shared_from_this<App> {
    App(net::io_context& ioc, ssl::context& tls, Counters& counters, const tcp::endpoint& target, int index)
        : ws(ioc, tls), counters(counters), target(target), index(index) {}

    void open() {
        auto self = shared_from_this();
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
        beast::get_lowest_layer(ws).async_connect(target, [self](beast::error_code ec) {
            if (ec) return self->failed();
            SSL_set_tlsext_host_name(self->ws.next_layer().native_handle(), "localhost");
            self->ws.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
                if (ec) return self->failed();
                beast::get_lowest_layer(self->ws).expires_never();
                self->ws.async_handshake("localhost", "/ws", [self](beast::error_code ec) {
                    if (ec) return self->failed();
                    self->live = true;
                    ++self->counters.connected;
                    self->sendRegister();
                    self->readForever();
                });
            });
        });
    }

    void sendRegister() {
        char token[64];
        std::snprintf(token, sizeof token, "soak-device-token-%08d-0123456789abcdef", index);
        request = std::string(R"({"type":"REGISTER","exten":")") + std::to_string(20000 + index % 5000) +
                  R"(","device_token":")" + token + R"(","device_type":"android","username":"soak)" +
                  std::to_string(index) + "\"}";
        ws.async_write(net::buffer(request), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->failed();
        });
    }

    // A read stays pending for the app's whole life: it takes the broadcasts and
    // answers the server's pings.
    void readForever() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->ended();
            if (beast::buffers_to_string(self->buffer.data()).starts_with(R"({"type":"REGISTER 200")"))
                ++self->counters.registered;
            ++self->counters.framesReceived;
            self->buffer.consume(self->buffer.size());
            self->readForever();
        });
    }

    // The app leaves (churn): the socket closes without a goodbye, as a phone's does.
    void drop() {
        leaving = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    void failed() {
        if (!leaving) ++counters.failures;  // an app dropped while it was opening did not fail
        ended();
    }

    void ended() {
        if (live) --counters.connected;
        if (live && !leaving) ++counters.failures;  // the server ended a live app
        live = false;
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    Counters& counters;
    tcp::endpoint target;
    int index;
    beast::flat_buffer buffer;
    std::string request;
    bool live = false;
    bool leaving = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--port") o.port = static_cast<unsigned short>(std::atoi(value.c_str()));
        else if (key == "--control-port") o.controlPort = std::atoi(value.c_str());
        else if (key == "--pid") o.pid = std::atol(value.c_str());
        else if (key == "--connections") o.connections = std::atoi(value.c_str());
        else if (key == "--minutes") o.minutes = std::atoi(value.c_str());
        else if (key == "--churn") o.churn = std::atoi(value.c_str());
        else if (key == "--events") o.events = std::atoi(value.c_str());
        else if (key == "--ca") o.ca = value;
        else {
            std::cerr << "unknown option " << key << "\n";
            std::exit(2);
        }
    }
    if (o.controlPort == 0 || o.pid == 0 || o.connections < 1 || o.minutes < 1) {
        std::cerr << "usage: soak --port P --control-port C --pid SERVER_PID [--connections N] [--minutes M] "
                     "[--churn N] [--events N] [--ca FILE]\n";
        std::exit(2);
    }
    if (o.churn < 0) o.churn = std::max(1, o.connections / 100);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_client};
    tls.set_verify_mode(ssl::verify_peer);
    if (!o.ca.empty()) tls.load_verify_file(o.ca);
    tcp::endpoint target(net::ip::make_address("127.0.0.1"), o.port);
    Counters counters;
    std::vector<std::shared_ptr<App>> apps(static_cast<std::size_t>(o.connections));
    auto start = [&](int i) {
        apps[static_cast<std::size_t>(i)] = std::make_shared<App>(ioc, tls, counters, target, i);
        apps[static_cast<std::size_t>(i)]->open();
    };

    // Opening: a few hundred handshakes at a time, then the churn every second.
    auto work = net::make_work_guard(ioc);
    std::thread io([&] { ioc.run(); });
    std::printf("soak: opening %d apps\n", o.connections);
    std::fflush(stdout);
    for (int i = 0; i < o.connections; i += 200) {
        int until = std::min(o.connections, i + 200);
        net::post(ioc, [&, i, until] {
            for (int k = i; k < until; ++k) start(k);
        });
        while (counters.connected.load() + counters.failures.load() < until - 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("soak: %ld apps connected, %ld failed; churn %d apps/s, %d events/s, %d minutes\n",
                counters.connected.load(), counters.failures.load(), o.churn, o.events, o.minutes);
    std::fflush(stdout);

    PbxsimControl control(o.controlPort);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> anyApp(0, o.connections - 1);
    long firstMinuteRss = -1, seq = 0;
    auto began = Clock::now();
    for (int minute = 1; minute <= o.minutes; ++minute) {
        for (int second = 0; second < 60; ++second) {
            auto tick = Clock::now();
            net::post(ioc, [&] {
                for (int k = 0; k < o.churn; ++k) {
                    int i = anyApp(random);
                    apps[static_cast<std::size_t>(i)]->drop();
                    ++counters.reconnects;
                    start(i);
                }
            });
            for (int e = 0; e < o.events; ++e) control.injectChannel("soak-" + std::to_string(++seq));
            std::this_thread::sleep_until(tick + std::chrono::seconds(1));
        }
        long rss = residentKb(o.pid);
        if (minute == 1) firstMinuteRss = rss;
        double elapsed = std::chrono::duration<double>(Clock::now() - began).count() / 60;
        std::printf("minute %3d (%.1f): server RSS %ld KB (%+.1f%% from minute 1), apps connected %ld, "
                    "reconnects %ld, failures %ld, frames received %ld\n",
                    minute, elapsed, rss, firstMinuteRss > 0 ? 100.0 * (rss - firstMinuteRss) / firstMinuteRss : 0.0,
                    counters.connected.load(), counters.reconnects.load(), counters.failures.load(),
                    counters.framesReceived.load());
        std::fflush(stdout);
        if (rss < 0) {
            std::printf("soak: the server is gone\n");
            std::_Exit(1);
        }
    }
    std::printf("soak: first minute %ld KB, last minute %ld KB\n", firstMinuteRss, residentKb(o.pid));
    std::fflush(stdout);
    std::_Exit(0);  // the apps' sockets close with the process
}
