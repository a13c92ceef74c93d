#include "tests/support/stalled_ws_app.h"

#include <chrono>
#include <thread>

namespace {
// Small enough that a few dozen pongs fill it, so the server's queue backs up at once.
constexpr int receiveWindowBytes = 4096;
}  // namespace

StalledWsApp::StalledWsApp(unsigned short port) : RawWsApp(port, {wsUpgradeRequest()}, receiveWindowBytes) {}

bool StalledWsApp::stall() {
    if (!ok()) return false;
    std::string pings;
    for (int i = 0; i < 100; ++i) pings += maskedClientFrame(0x9, std::string(125, 'p'));
    // A write the socket does not take is retried with the same bytes, as TLS wants;
    // once it has not gone for a second, the server has stopped reading.
    auto refusedSince = std::chrono::steady_clock::time_point::max();
    for (int rounds = 0; rounds < 100000; ++rounds) {
        int n = SSL_write(ssl(), pings.data(), static_cast<int>(pings.size()));
        if (n > 0) {
            refusedSince = std::chrono::steady_clock::time_point::max();
            continue;
        }
        if (SSL_get_error(ssl(), n) != SSL_ERROR_WANT_WRITE) return false;
        auto now = std::chrono::steady_clock::now();
        if (refusedSince == std::chrono::steady_clock::time_point::max()) refusedSince = now;
        if (now - refusedSince > std::chrono::seconds(1)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
