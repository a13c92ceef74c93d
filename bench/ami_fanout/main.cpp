// ami_fanout: N apps connected over TLS WebSocket and registered; the PBX stand-in
// injects CoreShowChannel events, which the server forwards to every app at once.
// Prints the time from injection to arrival at the last app (p50/p99 over spaced
// events) and the sustained rate of events delivered to every app.
//
//   ami_fanout --port P --control-port C [--pid SERVER_PID] [--connections N] [--ca FILE]
//              [--events 50] [--burst 100] [--threads 1] [--poll-pause-us 1000]
//
// The readers look for arrivals every --poll-pause-us rather than sleeping until each
// frame: in the field the apps are other machines, while here waking a sleeping
// reader for every frame costs both processes an interrupt on the shared cores. An
// arrival is stamped when a reader sees it, so the pause can only make the figures
// later, never earlier. 0 wakes the readers for every arrival.
#include "bench/bench_figures.h"
#include "bench/pbxsim_control.h"
#include "hub/lean_tls_stream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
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
    int window = 200;
    int events = 50;  // spaced events for the latency figures
    int burst = 100;  // back-to-back events for the sustained rate
    int threads = 1;
    int pollPauseUs = 1000;
    std::string ca;
};

constexpr int maxEvents = 4096;

// Arrivals of each event, counted by every client's reader.
struct Arrivals {
    std::array<std::atomic<int>, maxEvents> count{};
    std::array<std::atomic<int64_t>, maxEvents> lastNs{};

    void record(int seq) {
        if (seq < 0 || seq >= maxEvents) return;
        int64_t now = Clock::now().time_since_epoch().count();
        int64_t seen = lastNs[seq].load(std::memory_order_relaxed);
        while (seen < now && !lastNs[seq].compare_exchange_weak(seen, now)) {
        }
        count[seq].fetch_add(1, std::memory_order_release);
    }
};

struct Bench;

struct App : std::enable_shared_from_this<App> {
    App(Bench& bench, net::io_context& ioc, ssl::context& tls, int index)
        : bench(bench), ws(net::make_strand(ioc), tls), index(index) {}

    void open();
    void readRegisterReply();
    void readForever();
    void takeLean();
    void drainLean();
    void cutFrames();
    void done(bool success, const std::string& error = {});

    Bench& bench;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    int index;
    std::string request;
    std::optional<LeanTlsStream> lean;  // the TLS session once registered: read without Asio's SSL layer
    int leanFd = -1;                    // its socket, which only the readers' epoll watches
    std::array<char, 4096> raw{};  // decrypted bytes not yet cut into frames
    size_t have = 0;
    size_t skip = 0;  // bytes of an oversized frame still to pass over
    bool registered = false;
};

struct Bench {
    Options options;
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_client};
    tcp::endpoint target;
    std::vector<std::shared_ptr<App>> apps;
    Arrivals arrivals;
    std::atomic<int> settled{0}, failed{0};
    std::mutex mutex;
    std::string firstError;
};

void App::done(bool success, const std::string& error) {
    if (success) registered = true;
    else {
        bench.failed.fetch_add(1);
        std::lock_guard lock(bench.mutex);
        if (bench.firstError.empty()) bench.firstError = error;
    }
    bench.settled.fetch_add(1);
}

// Connect, TLS, WebSocket handshake, the first PING, then REGISTER and its reply.
void App::open() {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
    beast::get_lowest_layer(ws).async_connect(bench.target, [self](beast::error_code ec) {
        if (ec) return self->done(false, "connect: " + ec.message());
        SSL_set_tlsext_host_name(self->ws.next_layer().native_handle(), "localhost");
        self->ws.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
            if (ec) return self->done(false, "tls: " + ec.message());
            beast::get_lowest_layer(self->ws).expires_never();
            self->ws.async_handshake("localhost", "/ws", [self](beast::error_code ec) {
                if (ec) return self->done(false, "ws: " + ec.message());
                self->ws.async_read(self->buffer, [self](beast::error_code ec, std::size_t) {
                    if (ec) return self->done(false, "ping: " + ec.message());
                    self->buffer.consume(self->buffer.size());
                    char token[64];
                    std::snprintf(token, sizeof token, "fanout-device-token-%08d-0123456789abcdef", self->index);
                    self->request = std::string(R"({"type":"REGISTER","exten":")") +
                                    std::to_string(20000 + self->index % 5000) + R"(","device_token":")" + token +
                                    R"(","device_type":"android","username":"fanout)" + std::to_string(self->index) +
                                    "\"}";
                    self->ws.async_write(net::buffer(self->request), [self](beast::error_code ec, std::size_t) {
                        if (ec) return self->done(false, "write: " + ec.message());
                        self->readRegisterReply();
                    });
                });
            });
        });
    });
}

// Broadcasts (the AOR list of the session start, say) may come before the reply.
void App::readRegisterReply() {
    auto self = shared_from_this();
    ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->done(false, "reply: " + ec.message());
        std::string reply = beast::buffers_to_string(self->buffer.data());
        self->buffer.consume(self->buffer.size());
        if (reply == R"({"type":"REGISTER 200"})") {
            self->takeLean();
            self->done(true);
            if (!self->lean) self->readForever();
            return;
        }
        if (reply.find(R"("type":"REGISTER)") != std::string::npos) return self->done(false, "reply: " + reply);
        self->readRegisterReply();
    });
}

// Once registered, the app reads the decrypted stream itself and cuts it into the
// server's (unmasked) frames: many frames per read, so the client's own cost does
// not hide the server's. Every ON_AMI_CORESHOWCHANNEL names its event by the
// channel "bench-<seq>".
// Once registered, the app reads the decrypted stream itself and cuts it into the
// server's (unmasked) frames. With the TLS session taken out of Asio, the readers
// below wait on epoll directly; the Asio path stays for a session that cannot be
// taken.
void App::takeLean() {
    if (auto taken = LeanTlsStream::takeFrom(ws.next_layer())) {
        lean.emplace(std::move(*taken));
        SSL_set_read_ahead(lean->native_handle(), 1);
        // Out of Asio's reactor, or every arrival would wake its threads for nothing.
        leanFd = static_cast<int>(lean->socket().release());
    }
}

// Level-triggered: one read of the socket per wake-up, more wake-ups if more is there.
void App::drainLean() {
    for (;;) {
        size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(lean->native_handle(), raw.data() + have, raw.size() - have, &n) != 1) return;
        have += n;
        cutFrames();
        if (!SSL_has_pending(lean->native_handle())) return;
    }
}

void App::readForever() {
    auto self = shared_from_this();
    ws.next_layer().async_read_some(net::buffer(raw.data() + have, raw.size() - have), [self](beast::error_code ec,
                                                                                              std::size_t n) {
        if (ec) return;
        self->have += n;
        self->cutFrames();
        self->readForever();
    });
}

void App::cutFrames() {
    size_t at = 0;
    if (skip > 0) {
        at = std::min(skip, have);
        skip -= at;
    }
    while (have - at >= 2) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(raw[at + k]); };
        size_t length = byte(1) & 0x7F, header = 2;
        if (length == 126) {
            if (have - at < 4) break;
            length = (size_t(byte(2)) << 8) | byte(3);
            header = 4;
        } else if (length == 127) {
            if (have - at < 10) break;
            length = 0;
            for (int k = 2; k < 10; ++k) length = (length << 8) | byte(k);
            header = 10;
        }
        if (header + length > raw.size()) {  // larger than the buffer: not an event, pass over it
            skip = header + length - (have - at);
            at = have;
            break;
        }
        if (have - at < header + length) break;
        std::string_view text(raw.data() + at + header, length);
        if (text.find("ON_AMI_CORESHOWCHANNEL") != std::string_view::npos) {
            size_t mark = text.find("bench-");
            if (mark != std::string_view::npos) bench.arrivals.record(std::atoi(text.data() + mark + 6));
        }
        at += header + length;
    }
    std::memmove(raw.data(), raw.data() + at, have - at);
    have -= at;
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool waitForAll(Bench& bench, int seq, int expected, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (bench.arrivals.count[seq].load(std::memory_order_acquire) < expected) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto bench = std::make_unique<Bench>();
    Options& o = bench->options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--port") o.port = static_cast<unsigned short>(std::atoi(value.c_str()));
        else if (key == "--control-port") o.controlPort = std::atoi(value.c_str());
        else if (key == "--pid") o.pid = std::atol(value.c_str());
        else if (key == "--connections") o.connections = std::atoi(value.c_str());
        else if (key == "--window") o.window = std::max(1, std::atoi(value.c_str()));
        else if (key == "--events") o.events = std::clamp(std::atoi(value.c_str()), 1, 1000);
        else if (key == "--burst") o.burst = std::clamp(std::atoi(value.c_str()), 1, maxEvents - 1001);
        else if (key == "--threads") o.threads = std::max(1, std::atoi(value.c_str()));
        else if (key == "--poll-pause-us") o.pollPauseUs = std::clamp(std::atoi(value.c_str()), 0, 100000);
        else if (key == "--ca") o.ca = value;
        else {
            std::cerr << "unknown option " << key << "\n";
            return 2;
        }
    }
    if (o.controlPort == 0) {
        std::cerr << "--control-port (pbxsim's) is required\n";
        return 2;
    }
    if (!o.ca.empty()) {
        bench->tls.load_verify_file(o.ca);
        bench->tls.set_verify_mode(ssl::verify_peer);
    } else {
        bench->tls.set_verify_mode(ssl::verify_none);
    }
    bench->target = tcp::endpoint(net::ip::make_address("127.0.0.1"), o.port);

    auto work = net::make_work_guard(bench->ioc);
    std::vector<std::thread> runners;
    for (int t = 0; t < o.threads; ++t) runners.emplace_back([&] { bench->ioc.run(); });

    for (int i = 0; i < o.connections; ++i)
        bench->apps.push_back(std::make_shared<App>(*bench, bench->ioc, bench->tls, i));
    auto openStart = Clock::now();
    for (int started = 0; started < o.connections;) {
        while (started < o.connections && started - bench->settled.load() < o.window) {
            auto app = bench->apps[static_cast<size_t>(started++)];
            net::post(app->ws.get_executor(), [app] { app->open(); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (bench->settled.load() < o.connections) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
    int registered = o.connections - bench->failed.load();
    std::printf("apps requested             %d\n", o.connections);
    std::printf("apps registered            %d (in %.1f s)%s%s\n", registered, openSeconds,
                bench->firstError.empty() ? "" : ", first error: ", bench->firstError.c_str());
    if (o.pid) std::printf("server RSS                 %ld KB\n", residentKb(o.pid));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The readers: each its own epoll over a share of the apps.
    std::vector<int> polls;
    for (int t = 0; t < o.threads; ++t) polls.push_back(epoll_create1(EPOLL_CLOEXEC));
    size_t next = 0;
    for (auto& app : bench->apps) {
        if (!app->lean) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = app.get();
        epoll_ctl(polls[next++ % polls.size()], EPOLL_CTL_ADD, app->leanFd,
                  &event);
    }
    for (int poll : polls)
        std::thread([poll, pause = std::chrono::microseconds(o.pollPauseUs)] {
            epoll_event ready[256];
            for (;;) {
                int n = epoll_wait(poll, ready, 256, -1);
                for (int i = 0; i < n; ++i) static_cast<App*>(ready[i].data.ptr)->drainLean();
                if (n < 256 && pause.count() > 0) std::this_thread::sleep_for(pause);
            }
        }).detach();

    PbxsimControl control(o.controlPort);
    // Spaced events: each one injected once the one before reached every app.
    std::vector<double> latencies;
    int lost = 0;
    double spacedCpu = cpuSeconds(), spacedServerCpu = o.pid ? processCpuSeconds(o.pid) : 0;
    for (int seq = 0; seq < o.events; ++seq) {
        auto injected = Clock::now();
        control.injectChannel("bench-" + std::to_string(seq));
        if (!waitForAll(*bench, seq, registered, std::chrono::seconds(10))) {
            ++lost;
            continue;
        }
        auto last = Clock::time_point(Clock::duration(bench->arrivals.lastNs[seq].load()));
        latencies.push_back(std::chrono::duration<double, std::milli>(last - injected).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("readers look every          %d us (0: woken for every arrival)\n", o.pollPauseUs);
    std::printf("fan-out to the last app    p50 %.1f ms, p99 %.1f ms, max %.1f ms over %zu events (%d incomplete)\n",
                percentile(latencies, 0.50), percentile(latencies, 0.99), percentile(latencies, 1.0),
                latencies.size(), lost);
    std::printf("CPU for those events       client %.2f s, server %.2f s\n", cpuSeconds() - spacedCpu,
                o.pid ? processCpuSeconds(o.pid) - spacedServerCpu : 0.0);
    std::fflush(stdout);

    // A burst: events back to back; the rate at which all of them reached every app.
    const int first = 1000;
    double cpuBefore = cpuSeconds(), serverCpuBefore = o.pid ? processCpuSeconds(o.pid) : 0;
    auto burstStart = Clock::now();
    for (int k = 0; k < o.burst; ++k) control.injectChannel("bench-" + std::to_string(first + k));
    auto injectedAll = Clock::now();
    bool complete = true;
    for (int k = 0; k < o.burst; ++k) complete &= waitForAll(*bench, first + k, registered, std::chrono::seconds(60));
    int64_t lastNs = 0;
    long delivered = 0;
    for (int k = 0; k < o.burst; ++k) {
        lastNs = std::max(lastNs, bench->arrivals.lastNs[first + k].load());
        delivered += bench->arrivals.count[first + k].load();
    }
    double seconds =
        std::chrono::duration<double>(Clock::time_point(Clock::duration(lastNs)) - burstStart).count();
    std::printf("burst of %d events         injected in %.2f s, delivered to every app in %.2f s = %.1f events/s "
                "fully delivered (%ld of %ld frames%s)\n",
                o.burst, std::chrono::duration<double>(injectedAll - burstStart).count(), seconds,
                seconds > 0 ? o.burst / seconds : 0.0, delivered, long(o.burst) * registered,
                complete ? "" : ", INCOMPLETE");
    std::printf("CPU for the burst          client %.2f s, server %.2f s\n", cpuSeconds() - cpuBefore,
                o.pid ? processCpuSeconds(o.pid) - serverCpuBefore : 0.0);
    if (o.pid) std::printf("server RSS after           %ld KB\n", residentKb(o.pid));
    std::fflush(stdout);
    std::_Exit(0);
}
