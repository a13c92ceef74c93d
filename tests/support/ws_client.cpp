/*
 * Runs a TLS WebSocket connection for tests with blocking calls on the outside and asynchronous
 * I/O inside. connect() does its handshakes on the caller's thread, then queues the first read and
 * starts a thread that runs the io_context. From then on socket work is posted to that thread,
 * while the caller waits on a future or on a condition variable. Received frames, pongs and the
 * close state pass between the two threads under one mutex, and stop() ends the thread before the
 * state is destroyed.
 */
#include "tests/support/ws_client.h"

#include "tests/support/certs.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsTestClient::Impl {
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{ioc, tls};
    beast::flat_buffer buffer;
    std::thread runner;
    std::string local;

    // Guards the queues and the close state below, which the io thread fills and the test's thread
    // reads.
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::deque<WsFrame> frames;
    std::deque<std::string> pongs;
    bool closed = false;
    int closeCode = 0;
    std::string closeReason;

    void readLoop() {
        // One read is outstanding at a time. Its handler queues the message, wakes the waiters and
        // starts the next read; an error marks the connection closed and ends the chain, after
        // which the io_context can run out of work.
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mutex);
            if (ec) {
                closed = true;
                closeCode = ws.reason().code;
                closeReason = std::string(ws.reason().reason.c_str());
                arrived.notify_all();
                return;
            }
            frames.push_back(WsFrame{beast::buffers_to_string(buffer.data()), !ws.got_text()});
            // The buffer is reused, so without this the next message would be appended to the
            // bytes of this one.
            buffer.consume(buffer.size());
            arrived.notify_all();
            readLoop();
        });
    }

    void stop() {
        if (runner.joinable()) {
            // The socket is closed on the io thread, where its other operations run. That makes
            // the pending read fail, so run() returns and the join can finish. After the join the
            // thread is no longer joinable, which lets close() and the destructor both call
            // stop().
            net::post(ioc, [this] {
                beast::error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
            });
            runner.join();
        }
    }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {
    impl_->tls.set_verify_mode(ssl::verify_peer);
    impl_->tls.load_verify_file(testCertificates().caFile);
}

WsTestClient::~WsTestClient() { impl_->stop(); }

bool WsTestClient::connect(unsigned short port, const std::string& origin) {
    try {
        auto& ws = impl_->ws;
        beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        auto local = beast::get_lowest_layer(ws).socket().local_endpoint();
        impl_->local = local.address().to_string() + ":" + std::to_string(local.port());
        // The server name must be set before the TLS handshake, because it travels in the client's
        // first message.
        if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost"))
            throw std::runtime_error("SNI");
        ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
        ws.next_layer().handshake(ssl::stream_base::client);
        // The decorator edits the upgrade request, so it has to be set before the WebSocket
        // handshake; an empty origin sends no Origin header.
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (!origin.empty()) request.set(beast::http::field::origin, origin);
        }));
        ws.handshake("localhost", "/ws");
    } catch (const std::exception& e) {
        error_ = e.what();
        return false;
    }
    // Beast hands control frames to this callback while a read is in progress, so pongs arrive
    // through the read loop and not as messages.
    impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard lock(impl->mutex);
        impl->pongs.emplace_back(payload);
        impl->arrived.notify_all();
    });
    // The read is queued before the thread starts, since run() returns at once when the io_context
    // has no work.
    impl_->readLoop();
    impl_->runner = std::thread([this] { impl_->ioc.run(); });
    return true;
}

bool WsTestClient::ping(const std::string& payload) {
    // The promise is shared with the handler because the wait below can give up after ten seconds
    // while the handler is still to come.
    auto done = std::make_shared<std::promise<bool>>();
    auto outcome = done->get_future();
    net::post(impl_->ioc, [this, done, payload] {
        impl_->ws.async_ping(websocket::ping_data(payload.c_str()), [done](beast::error_code ec) { done->set_value(!ec); });
    });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return outcome.get();
}

std::optional<std::string> WsTestClient::nextPong(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    // Closing also ends the wait, so a test does not sit out the full time on a dead connection.
    // Pongs queued before the close are still handed out.
    if (!impl_->arrived.wait_for(lock, wait, [this] { return !impl_->pongs.empty() || impl_->closed; }))
        return std::nullopt;
    if (impl_->pongs.empty()) return std::nullopt;
    std::string payload = std::move(impl_->pongs.front());
    impl_->pongs.pop_front();
    return payload;
}

bool WsTestClient::send(const std::string& text, bool binary) {
    auto done = std::make_shared<std::promise<bool>>();
    auto outcome = done->get_future();
    // async_write does not copy its data, so the handler holds the string until the write is done.
    auto payload = std::make_shared<std::string>(text);
    net::post(impl_->ioc, [this, done, payload, binary] {
        impl_->ws.binary(binary);
        impl_->ws.async_write(net::buffer(*payload), [done, payload](beast::error_code ec, std::size_t) {
            done->set_value(!ec);
        });
    });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return outcome.get();
}

std::optional<WsFrame> WsTestClient::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->arrived.wait_for(lock, wait, [this] { return !impl_->frames.empty() || impl_->closed; }))
        return std::nullopt;
    // Empty here means the connection closed with nothing left to take; frames that came before
    // the close are returned first.
    if (impl_->frames.empty()) return std::nullopt;
    WsFrame frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return frame;
}

std::string WsTestClient::nextText(std::chrono::milliseconds wait) {
    auto frame = next(wait);
    return frame ? frame->text : "<none>";
}

std::string WsTestClient::nextOfType(const std::string& type, std::chrono::milliseconds wait) {
    // One deadline covers the whole search, so frames of other types use up the time instead of
    // restarting it.
    auto deadline = std::chrono::steady_clock::now() + wait;
    // This is a plain text match, so the server must write the member without spaces, as in
    // "type":"X".
    const std::string mark = "\"type\":\"" + type + "\"";
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!frame) break;
        if (frame->text.find(mark) != std::string::npos) return frame->text;
    }
    return "<none>";
}

bool WsTestClient::sendRaw(const std::string& bytes) {
    auto done = std::make_shared<std::promise<bool>>();
    auto outcome = done->get_future();
    net::post(impl_->ioc, [this, done, bytes] {
        auto copy = std::make_shared<std::string>(bytes);
        // Writing to the TLS stream skips the WebSocket framing and masking, so the bytes must
        // form whatever frame the test wants the server to see.
        net::async_write(impl_->ws.next_layer(), net::buffer(*copy),
                         [done, copy](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return outcome.get();
}

int WsTestClient::waitForClose(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->arrived.wait_for(lock, wait, [this] { return impl_->closed; })) return -1;
    return impl_->closeCode;
}

std::string WsTestClient::closeReason() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closeReason;
}

bool WsTestClient::closedByPeer() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

void WsTestClient::close() {
    // Completion counts whatever the error code, because a connection the server has already ended
    // is as good as closed.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    net::post(impl_->ioc, [this, done] {
        impl_->ws.async_close(websocket::close_code::normal, [done](beast::error_code) { done->set_value(); });
    });
    finished.wait_for(std::chrono::seconds(10));
    impl_->stop();
}

std::string WsTestClient::localAddress() const { return impl_->local; }
