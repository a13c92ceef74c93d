// Accepts the PBX's FastAGI connections. Each becomes one call on a strand of its own;
// past the connection cap a connection is closed at once, and the PBX goes on with the
// dialplan as if nothing listened.
#include "callwake/agi_listener.h"

#include "callwake/agi_call.h"
#include "callwake/call_wake_counters.h"
#include "callwake/call_wake_settings.h"
#include "core/log.h"
#include "core/text.h"
#include "net/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Connections beyond TANDREL_AGI_MAX_CALLS are still served (rung at once, which costs
// one socket and no alert) up to this many more; past that they are closed.
constexpr int connectionsBeyondMaxCalls = 1000;
// Connections taken from the backlog in one go before other handlers get their turn.
constexpr int acceptBatch = 64;

std::atomic<unsigned short> listeningPort{0};
std::atomic<int> openConnections{0};

Result<tcp::endpoint> parseAddress(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return fail("TANDREL_AGI_ADDR must be host:port, not " + text);
    std::string host = text.substr(0, colon);
    std::string portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    int port = -1;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
        return fail("TANDREL_AGI_ADDR has no usable port: " + text);
    boost::system::error_code bad;
    auto address = net::ip::make_address(host, bad);
    if (bad) return fail("TANDREL_AGI_ADDR has no usable address: " + text);
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

class AgiListener : public std::enable_shared_from_this<AgiListener> {
public:
    AgiListener(net::io_context& ioc, tcp::acceptor acceptor)
        : ioc_(ioc), strand_(net::make_strand(ioc)), acceptor_(std::move(acceptor)), retry_(ioc) {}

    void run() {
        boost::system::error_code ignored;
        acceptor_.non_blocking(true, ignored);  // the batch in onAccept must not wait
        net::post(strand_, [self = shared_from_this()] { self->accept(); });
    }

    // Any thread: no new call is taken from now on; calls under way go on.
    void stop() {
        net::post(strand_, [self = shared_from_this()] {
            self->stopped_ = true;
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
        });
    }

private:
    void accept() {
        if (stopped_) return;
        acceptor_.async_accept(net::make_strand(ioc_),
                               net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                       tcp::socket socket) {
                                   self->onAccept(ec, std::move(socket));
                               }));
    }

    void onAccept(boost::system::error_code ec, tcp::socket socket) {
        if (stopped_) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            Log(DEBUG, "callwake: accept failed:", ec.message());
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait(net::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code) {
                self->accept();
            }));
            return;
        }
        take(std::move(socket));
        // A burst of calls waits in the backlog: take what is there now, each without a
        // trip through the I/O threads' queue behind the calls already under way.
        for (int taken = 1; taken < acceptBatch; ++taken) {
            tcp::socket next(net::make_strand(ioc_));
            boost::system::error_code drained;
            acceptor_.accept(next, drained);  // the acceptor does not block: would_block when none waits
            if (drained) break;
            take(std::move(next));
        }
        accept();
    }

    void take(tcp::socket socket) {
        const int cap = callWakeSettings().maxCalls + connectionsBeyondMaxCalls;
        if (openConnections.load() >= cap) {
            countCallRefused();
            Log(DEBUG, "callwake: AGI connection refused:", cap, "are open");
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        ++openConnections;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        serveAgiCall(std::move(socket), [] { --openConnections; });
    }

    net::io_context& ioc_;
    net::strand<net::io_context::executor_type> strand_;  // the acceptor's, so stop() may come from anywhere
    bool stopped_ = false;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
};

std::mutex listenerMutex;
std::shared_ptr<AgiListener> runningListener;

}  // namespace

Result<> startCallWake() {
    auto loaded = loadCallWakeSettingsFromEnvironment();
    if (!loaded) return std::unexpected(loaded.error());
    setCallWakeSettings(*loaded);
    auto endpoint = parseAddress(loaded->agiAddr);
    if (!endpoint) return std::unexpected(endpoint.error());

    net::io_context& ioc = ioThreadsContext();
    const std::string where = "listen tcp " + loaded->agiAddr + ": ";
    boost::system::error_code ec;
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("callwake: " + where + lowerFirst(ec.message()));
    listeningPort = acceptor.local_endpoint().port();
    auto listener = std::make_shared<AgiListener>(ioc, std::move(acceptor));
    {
        std::lock_guard lock(listenerMutex);
        runningListener = listener;
    }
    listener->run();
    Log(DEBUG, "callwake: FastAGI service on", loaded->agiAddr);
    return {};
}

unsigned short callWakeListeningPort() { return listeningPort.load(); }

void stopCallWake() {
    std::lock_guard lock(listenerMutex);
    if (runningListener) runningListener->stop();
}
