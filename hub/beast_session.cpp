#include "hub/beast_session.h"

#include "core/log.h"
#include "hub/session_dispatch.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

struct QueuedFrame {
    std::shared_ptr<const std::string> text;
    FrameType type;
};

// Runs on the connection's strand. Writes go through a queue with one async_write in
// flight, so frames from the reader, the AMI task and request tasks never interleave.
class BeastSession final : public WsConnection, public std::enable_shared_from_this<BeastSession> {
public:
    BeastSession(AcceptedWebSocket&& ws, std::string remote, ConnectionSlot slot)
        : slot_(std::move(slot)), ws_(std::move(ws)), remote_(std::move(remote)) {}

    const std::string& remoteAddress() const override { return remote_; }

    bool queueFrame(std::shared_ptr<const std::string> text, FrameType type) override {
        return enqueue(QueuedFrame{std::move(text), type});
    }

    void goAway() override {
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            if (self->ended_ || self->closing_) return;
            self->closing_ = true;
            // A close may not overlap a write: one in flight means the connection just ends.
            if (self->writing_) return self->end();
            self->writing_ = true;
            self->ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "going away"),
                                  [self](beast::error_code) { self->end(); });
        });
    }

    // On the strand.
    void start() {
        // Idle connections give their TLS record buffers back.
        SSL_set_mode(ws_.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // Beast pings a connection that has been quiet for half the idle time and ends
        // it when nothing came back by the end of it.
        KeepAlive rules = keepAliveSettings();
        if (rules.interval.count() > 0)
            ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                           rules.interval + rules.timeout, true});
        addClient(shared_from_this());
        Log(DEBUG, "ws: connected", remote_, "(Beast stream)");
        enqueue(QueuedFrame{std::make_shared<const std::string>(firstPingText()), FrameType::Text});
        readNext();
    }

private:
    void readNext() {
        ws_.async_read(buffer_, beast::bind_front_handler(&BeastSession::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (ec) {
            Log(DEBUG, "ws: read from", remote_, "ended:", ec.message());
            return end();
        }
        auto text = std::make_shared<const std::string>(beast::buffers_to_string(buffer_.data()));
        FrameType type = ws_.got_text() ? FrameType::Text : FrameType::Binary;
        buffer_ = beast::flat_buffer();  // an idle connection keeps no message buffer
        if (auto now = messages_.arrive({std::move(text), type})) handle(std::move(*now));
        // Reading goes on while the message is handled, so pings and the close are answered.
        if (messages_.full()) readPaused_ = true;
        else readNext();
    }

    // On the strand.
    void handle(MessageInbox::Message message) {
        handleReadMessage(shared_from_this(), std::move(message.text), message.type, [self = shared_from_this()] {
            net::post(self->ws_.get_executor(), [self] { self->messageHandled(); });
        });
    }

    // On the strand: the next waiting message follows; reading resumes if it had stopped.
    void messageHandled() {
        if (auto next = messages_.finished()) handle(std::move(*next));
        if (readPaused_ && !ended_ && !messages_.full()) {
            readPaused_ = false;
            readNext();
        }
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        endedSeen_ = true;
        messages_.drop();
        unregister(shared_from_this());
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(net::socket_base::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();  // a write in flight fails and takes the queue with it
    }

    // Any thread. Frames wait in the inbox; the strand is asked to take them only when
    // it has not been asked yet. False once the connection is known to have ended (the
    // strand checks the queue's limits when it takes the frame).
    bool enqueue(QueuedFrame frame) {
        if (endedSeen_) {
            Log(DEBUG, "ws: write to", remote_, "failed: connection closed");
            return false;
        }
        bool post;
        {
            std::lock_guard lock(inboxMutex_);
            inbox_.push_back(std::move(frame));
            post = !inboxScheduled_;
            inboxScheduled_ = true;
        }
        if (post) net::post(ws_.get_executor(), [self = shared_from_this()] { self->takeInbox(); });
        return true;
    }

    void takeInbox() {
        std::vector<QueuedFrame> arrived;
        {
            std::lock_guard lock(inboxMutex_);
            arrived.swap(inbox_);
            inboxScheduled_ = false;
        }
        if (ended_) {
            Log(DEBUG, "ws:", arrived.size(), "frames to", remote_, "not sent: closed");
            return;
        }
        for (const QueuedFrame& frame : arrived) queuedBytes_ += frame.text->size();
        if (queue_.empty()) queue_ = std::move(arrived);
        else std::move(arrived.begin(), arrived.end(), std::back_inserter(queue_));
        if (queue_.size() - head_ > wsSendQueueFrameLimit || queuedBytes_ > wsSendQueueByteLimit) {
            Log(DEBUG, "ws: closing", remote_, "- it does not take its frames");
            end();
            if (!writing_) failQueued();  // otherwise the failing write in flight takes the queue along
            return;
        }
        if (!writing_) writeFront();
    }

    void writeFront() {
        writing_ = true;
        const QueuedFrame& frame = queue_[head_];
        ws_.text(frame.type == FrameType::Text);
        ws_.async_write(net::buffer(*frame.text), beast::bind_front_handler(&BeastSession::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code ec, std::size_t) {
        QueuedFrame frame = std::move(queue_[head_++]);
        queuedBytes_ -= frame.text->size();
        if (head_ == queue_.size()) {
            queue_.clear();
            head_ = 0;
        }
        if (ec) Log(DEBUG, "ws: write to", remote_, "failed:", ec.message());
        if (ended_) failQueued();
        if (!queue_.empty()) return writeFront();
        writing_ = false;
        queue_.shrink_to_fit();
    }

    // The connection is closed: what is still queued cannot go out.
    void failQueued() {
        if (head_ < queue_.size()) Log(DEBUG, "ws:", queue_.size() - head_, "frames to", remote_, "not sent: closed");
        queue_ = {};
        head_ = 0;
        queuedBytes_ = 0;
    }

    ConnectionSlot slot_;  // before the stream: given back after the TLS session is freed
    AcceptedWebSocket ws_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::vector<QueuedFrame> queue_;  // from head_ on: waiting, the first in flight while writing_
    std::size_t head_ = 0;
    std::mutex inboxMutex_;
    std::vector<QueuedFrame> inbox_;  // guarded by inboxMutex_
    bool inboxScheduled_ = false;     // guarded by inboxMutex_
    std::size_t queuedBytes_ = 0;
    MessageInbox messages_;  // received, waiting for their handler
    bool readPaused_ = false;
    bool writing_ = false;
    bool closing_ = false;  // goAway has begun
    bool ended_ = false;
    std::atomic<bool> endedSeen_{false};  // ended_, for senders on other threads
};

}  // namespace

void startBeastSession(AcceptedWebSocket&& ws, std::string remote, ConnectionSlot slot) {
    std::make_shared<BeastSession>(std::move(ws), std::move(remote), std::move(slot))->start();
}
