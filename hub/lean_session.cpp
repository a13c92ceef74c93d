#include "hub/lean_session.h"

#include "core/log.h"
#include "hub/own_allocation.h"
#include "hub/session_dispatch.h"
#include "hub/ws_frames.h"

#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace net = boost::asio;
using wsframe::Opcode;
using Clock = std::chrono::steady_clock;

namespace {

// Frames encrypted before one send; bounds the outbox of a slow reader.
constexpr std::size_t framesPerSend = 64;
// A send gathers frames up to about this many bytes (whole frames, at least one): a few
// TLS records and one system call for a burst of small frames.
constexpr std::size_t bytesPerSend = 64 * 1024;
// A thread's buffer for gathered frames keeps at most this much between sends.
constexpr std::size_t keptGatherBytes = 128 * 1024;

class LeanSession final : public WsConnection, public std::enable_shared_from_this<LeanSession> {
public:
    LeanSession(LeanTlsStream&& stream, std::string remote, ConnectionSlot slot)
        : slot_(std::move(slot)), tls_(std::move(stream)), remote_(std::move(remote)), reader_(wsMessageLimit) {
        keepAliveDue_ = Clock::now() + keepAliveSettings().interval;
    }

    const std::string& remoteAddress() const override { return remote_; }

    bool queueFrame(std::shared_ptr<const std::string> text, FrameType type) override {
        return send(Outgoing::payloadOf(std::move(text), type == FrameType::Text ? Opcode::Text : Opcode::Binary));
    }

    bool queueForBroadcast(const BroadcastFrame& frame) override {
        AfterUnlock after;
        bool sendNeeded = false;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || closing_) {
                Log(DEBUG, "ws: write to", remote_, "failed: connection closed");
                return false;
            }
            pushLocked(after, Outgoing{frame.wire, frame.payload->size(), Opcode::Text, true});
            // A send under way takes it along, and so does the sendQueued() already due.
            sendNeeded = !writing_ && !ended_ && !sendDue_;
            if (sendNeeded) sendDue_ = true;
        }
        finish(after);
        return sendNeeded;
    }

    void sendQueued() override {
        AfterUnlock after;
        {
            std::lock_guard lock(mutex_);
            sendDue_ = false;
            if (!ended_ && !writing_ && head_ < queue_.size()) pumpLocked(after);
        }
        finish(after);
    }

    // Pings the peer when one is due; ends the connection when its pong is overdue.
    void keepAlive(Clock::time_point now) override {
        KeepAlive rules = keepAliveSettings();
        if (rules.interval.count() == 0) return;
        AfterUnlock after;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || closing_) return;
            if (now < keepAliveDue_) return;
            if (awaitingPong_) {
                Log(DEBUG, "ws: no pong from", remote_, "in time: closing");
                endLocked(after);
            } else {
                awaitingPong_ = true;
                keepAliveDue_ = now + rules.timeout;
                queueControlLocked(after, Opcode::Ping, {});
            }
        }
        finish(after);
    }

    void goAway() override {
        AfterUnlock after;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || closing_) return;
            queueControlLocked(after, Opcode::Close, wsframe::goingAwayPayload());
            closing_ = true;
        }
        finish(after);
    }

    void start() {
        addClient(shared_from_this());
        Log(DEBUG, "ws: connected", remote_);
        send(Outgoing::payloadOf(std::make_shared<const std::string>(firstPingText()), Opcode::Text));
        continueReading();
    }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> bytes;  // the payload, or the whole frame when `framed`
        std::size_t payloadSize = 0;
        Opcode opcode = Opcode::Text;
        bool framed = false;

        static Outgoing payloadOf(std::shared_ptr<const std::string> payload, Opcode opcode) {
            std::size_t size = payload->size();
            return Outgoing{std::move(payload), size, opcode, false};
        }
        void appendWire(std::string& out) const {
            if (framed) out.append(*bytes);
            else wsframe::appendFrame(out, opcode, *bytes);
        }
    };

    // What a locked step leaves to do once the lock is released: the clean-up of an
    // ended connection, a message for its handler.
    struct AfterUnlock {
        bool ended = false;
        std::optional<MessageInbox::Message> message;
    };

    void finish(AfterUnlock& after) {
        // The clean-up takes the state lock: never inline in a sender, which may be
        // holding it.
        if (after.ended)
            net::post(tls_.socket().get_executor(), [self = shared_from_this()] {
                unregister(self);
                Log(DEBUG, "ws: connection from", self->remote_, "closed");
            });
        if (after.message)
            handleReadMessage(shared_from_this(), std::move(after.message->text), after.message->type,
                              [self = shared_from_this()] { self->messageHandled(); });
    }

    // ---- writing ----

    // Any thread; false when the connection has ended (or ends now: its queue is full).
    bool send(Outgoing frame) {
        AfterUnlock after;
        bool taken = false;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || closing_) {
                Log(DEBUG, "ws: write to", remote_, "failed: connection closed");
            } else {
                pushLocked(after, std::move(frame));
                taken = !ended_;
                if (!writing_ && !ended_) pumpLocked(after);
            }
        }
        finish(after);
        return taken;
    }

    // Queues a frame, ending the connection when its peer has let too much pile up.
    void pushLocked(AfterUnlock& after, Outgoing frame) {
        queuedBytes_ += frame.payloadSize;
        queue_.push_back(std::move(frame));
        if (queue_.size() - head_ > wsSendQueueFrameLimit || queuedBytes_ > wsSendQueueByteLimit) {
            Log(DEBUG, "ws: closing", remote_, "- it does not take its frames:", queue_.size() - head_, "frames,",
                queuedBytes_, "bytes waiting");
            endLocked(after);
        }
    }

    // Encrypts what is queued (whole frames, up to framesPerSend of them and about
    // bytesPerSend) in one write, so that they share TLS records, and sends it in one
    // go; the outbox is empty on entry. One frame made in advance is encrypted straight
    // from its shared buffer.
    void pumpLocked(AfterUnlock& after) {
        writing_ = true;
        std::size_t end = head_, bytes = 0;
        while (end < queue_.size() && end - head_ < framesPerSend && bytes < bytesPerSend) {
            bytes += queue_[end].bytes->size();
            if (queue_[end++].opcode == Opcode::Close) break;  // nothing goes after our close
        }
        thread_local std::string gathered;
        std::shared_ptr<const std::string> single;  // keeps the shared frame alive while it is encrypted
        std::string_view wire;
        if (end - head_ == 1 && queue_[head_].framed) {
            single = std::move(queue_[head_].bytes);
            wire = *single;
        } else {
            gathered.clear();
            for (std::size_t i = head_; i < end; ++i) queue_[i].appendWire(gathered);
            wire = gathered;
        }
        for (; head_ < end; ++head_) {
            queuedBytes_ -= queue_[head_].payloadSize;
            closeAfterFlush_ = closeAfterFlush_ || queue_[head_].opcode == Opcode::Close;
            queue_[head_].bytes.reset();
        }
        if (head_ == queue_.size()) {
            queue_.clear();
            head_ = 0;
        }
        LeanTlsStream::Sent sent = tls_.encryptAndSend(wire);
        if (gathered.capacity() > keptGatherBytes) std::string().swap(gathered);
        sentLocked(after, sent);
    }

    // Sends what the outbox holds; waits for the socket when it takes only part.
    void flushLocked(AfterUnlock& after) { sentLocked(after, tls_.sendOutbox()); }

    // Goes on from a send's outcome.
    void sentLocked(AfterUnlock& after, LeanTlsStream::Sent sent) {
        switch (sent) {
        case LeanTlsStream::Sent::All:
            if (closeAfterFlush_) return endLocked(after);
            if (head_ == queue_.size()) {
                writing_ = false;
                queue_.shrink_to_fit();
                if (readPaused_ && !inbox_.full()) resumeReadingLocked(after);
                return;
            }
            // More queued: go on after the other connections' turn.
            writing_ = true;
            return net::post(tls_.socket().get_executor(), [self = shared_from_this()] { self->resumeWrites({}); });
        case LeanTlsStream::Sent::WouldBlock:
            writing_ = true;
            return tls_.socket().async_wait(LeanTlsStream::socket_type::wait_write,
                                            [self = shared_from_this()](boost::system::error_code ec) {
                                                self->resumeWrites(ec);
                                            });
        case LeanTlsStream::Sent::Failed:
            Log(DEBUG, "ws: write to", remote_, "failed");
            return endLocked(after);
        case LeanTlsStream::Sent::TlsFailed:
            Log(DEBUG, "ws: write to", remote_, "failed: TLS");
            return endLocked(after);
        }
    }

    // On an I/O thread, when the socket takes more or the next batch is due.
    void resumeWrites(boost::system::error_code ec) {
        AfterUnlock after;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                failQueuedLocked();
            } else if (ec) {
                Log(DEBUG, "ws: write to", remote_, "failed:", ec.message());
                endLocked(after);
            } else if (tls_.outboxEmpty()) {
                pumpLocked(after);
            } else {
                flushLocked(after);
            }
        }
        finish(after);
    }

    void failQueuedLocked() {
        if (head_ < queue_.size()) Log(DEBUG, "ws:", queue_.size() - head_, "frames to", remote_, "not sent: closed");
        queue_.clear();
        head_ = 0;
        queuedBytes_ = 0;
    }

    // ---- reading ----

    // The session starts.
    void continueReading() {
        AfterUnlock after;
        {
            std::lock_guard lock(mutex_);
            if (!ended_ && !closing_) readLocked(after);
        }
        finish(after);
    }

    // Any thread: the handler of the current message has returned. The next waiting
    // message follows; reading goes on if the full inbox had stopped it.
    void messageHandled() {
        AfterUnlock after;
        {
            std::lock_guard lock(mutex_);
            after.message = inbox_.finished();
            if (readPaused_ && !inbox_.full() && !backedUpLocked()) resumeReadingLocked(after);
        }
        finish(after);
    }

    void resumeReadingLocked(AfterUnlock& after) {
        readPaused_ = false;
        if (!ended_ && !closing_) readLocked(after);
    }

    // Our frames to this peer are piling up: take nothing more from it for now.
    bool backedUpLocked() const { return writing_ && queue_.size() - head_ >= wsSendBacklogReadPause; }

    void onReadable(boost::system::error_code ec) {
        AfterUnlock after;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || closing_) return;
            if (ec) {
                Log(DEBUG, "ws: read from", remote_, "ended:", ec.message());
                endLocked(after);
            } else {
                readLocked(after);
            }
        }
        finish(after);
    }

    // Takes the next message out of what has arrived, reading the TLS session for more
    // until the socket has nothing left; then waits for the socket. Control frames are
    // answered on the way.
    void readLocked(AfterUnlock& after) {
        thread_local std::array<char, 16 * 1024> plain;
        for (;;) {
            // Stopped until the handler has taken a message or the peer our frames.
            if (inbox_.full() || backedUpLocked()) {
                readPaused_ = true;
                return;
            }
            wsframe::Event event = reader_.next();
            switch (event.kind) {
            case wsframe::Event::Kind::Message: {
                MessageInbox::Message message{std::make_shared<const std::string>(std::move(event.payload)),
                                              event.opcode == Opcode::Text ? FrameType::Text : FrameType::Binary};
                if (auto now = inbox_.arrive(std::move(message))) after.message = std::move(now);
                continue;
            }
            case wsframe::Event::Kind::Ping:
                queueControlLocked(after, Opcode::Pong, std::move(event.payload));
                if (ended_) return;
                continue;
            case wsframe::Event::Kind::Pong:
                if (awaitingPong_) {
                    awaitingPong_ = false;
                    keepAliveDue_ = Clock::now() + keepAliveSettings().interval;
                }
                continue;
            case wsframe::Event::Kind::Close:
                Log(DEBUG, "ws: read from", remote_, "ended: closed by the peer");
                return closeLocked(after, event.code);
            case wsframe::Event::Kind::Fail:
                Log(DEBUG, "ws: read from", remote_, "ended: protocol error", event.code);
                return closeLocked(after, event.code);
            case wsframe::Event::Kind::NeedMore:
                break;
            }
            std::size_t got = 0;
            switch (tls_.read(plain.data(), plain.size(), got)) {
            case LeanTlsStream::Read::Data:
                reader_.append(std::string_view(plain.data(), got));
                continue;
            case LeanTlsStream::Read::WouldBlock:
                // Reading may have produced bytes to send (an alert, a key update).
                if (!writing_ && !tls_.outboxEmpty()) flushLocked(after);
                if (ended_) return;
                if (reader_.empty()) reader_.release();
                tls_.releaseIdleBuffers();
                return tls_.socket().async_wait(LeanTlsStream::socket_type::wait_read,
                                                ownAllocation([self = shared_from_this()](boost::system::error_code ec) {
                                                    self->onReadable(ec);
                                                }));
            case LeanTlsStream::Read::Closed:
                Log(DEBUG, "ws: read from", remote_, "ended: end of stream");
                return endLocked(after);
            case LeanTlsStream::Read::Failed:
                Log(DEBUG, "ws: read from", remote_, "ended: TLS error");
                return endLocked(after);
            }
        }
    }

    // Control frames go out in queue order with everything else: frames are whole, so
    // nothing interleaves.
    void queueControlLocked(AfterUnlock& after, Opcode opcode, std::string payload) {
        pushLocked(after, Outgoing::payloadOf(std::make_shared<const std::string>(std::move(payload)), opcode));
        if (!writing_ && !ended_) pumpLocked(after);
    }

    // Answers or sends a close frame; the connection ends once it has gone out. Nothing
    // more is read.
    void closeLocked(AfterUnlock& after, std::uint16_t code) {
        queueControlLocked(after, Opcode::Close, wsframe::closePayload(code));
        closing_ = true;
    }

    // The end of the connection: runs once; what was not sent fails, the clean-up
    // follows outside the lock.
    void endLocked(AfterUnlock& after) {
        if (ended_) return;
        failQueuedLocked();
        if (std::size_t dropped = inbox_.drop()) Log(DEBUG, "ws:", dropped, "messages from", remote_, "not handled: closed");
        ended_ = true;
        closing_ = true;
        writing_ = false;
        tls_.teardown();  // a wait in flight ends with an error
        after.ended = true;
    }

    ConnectionSlot slot_;  // before the stream: given back after the TLS session is freed
    LeanTlsStream tls_;
    std::string remote_;
    std::mutex mutex_;  // guards everything below and every use of tls_
    wsframe::FrameReader reader_;
    std::vector<Outgoing> queue_;  // from head_ on: not yet encrypted
    std::size_t head_ = 0;
    std::size_t queuedBytes_ = 0;  // payload bytes in queue_ from head_ on
    MessageInbox inbox_;
    Clock::time_point keepAliveDue_;  // the next ping, or the pong's deadline while awaitingPong_
    bool awaitingPong_ = false;
    bool readPaused_ = false;  // no read is under way: inbox full or frames backed up
    bool writing_ = false;          // a send is under way (the outbox is not empty or more is due)
    bool sendDue_ = false;          // a broadcast's sendQueued() is on its way
    bool closeAfterFlush_ = false;  // the outbox ends with our close frame
    bool closing_ = false;          // a close frame is queued or sent: no more reads or frames
    bool ended_ = false;
};

}  // namespace

void startLeanSession(LeanTlsStream&& stream, std::string remote, ConnectionSlot slot) {
    std::make_shared<LeanSession>(std::move(stream), std::move(remote), std::move(slot))->start();
}
