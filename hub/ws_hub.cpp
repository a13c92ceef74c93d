// The "/ws" connections: Beast WebSocket sessions over the listener's TLS stream, the
// `clients` table and the sends. Each session runs on its connection's strand; a
// received message is handled on a worker and the next read starts only when its
// handler has returned. Writes go through a per-connection queue with one
// async_write in flight, so frames from the reader, the AMI task and request tasks
// never interleave.
#include "hub/ws_hub.h"

#include "core/log.h"
#include "core/state.h"
#include "core/websocket_upgrade.h"
#include "core/workers.h"
#include "hub/handlers.h"
#include "hub/lean_tls_stream.h"
#include "store/user_hooks.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

// Guarded by the state lock.
std::vector<WSClient> clients;

enum class PbxWait { Inline, OwnThread };
void handleFrame(const WsConn& conn, const std::string& text, FrameType type, PbxWait wait,
                 std::function<void()> next);

constexpr std::size_t upgraderBufferBytes = 1024;
// Large messages are taken in several reads; this only stops a peer from making the
// server buffer without bound.
constexpr std::size_t readMessageLimit = 16 * 1024 * 1024;
constexpr auto sendWaitLimit = std::chrono::seconds(10);

const std::string pingText = R"({"type":"PING"})";

struct QueuedFrame {
    std::shared_ptr<const std::string> text;
    FrameType type;
    std::function<void(bool)> done;  // may be empty
};

// NextLayer: LeanTlsStream normally, the listener's TlsStream when the TLS session
// could not be taken out of it.
template <class NextLayer>
class HubSession final : public WsConnection, public std::enable_shared_from_this<HubSession<NextLayer>> {
public:
    using std::enable_shared_from_this<HubSession<NextLayer>>::shared_from_this;

    HubSession(NextLayer&& stream, beast::http::request<beast::http::string_body>&& request, std::string remote)
        : ws_(std::move(stream)), request_(std::move(request)), remote_(std::move(remote)) {}

    const std::string& remoteAddress() const override { return remote_; }

    void queueFrame(std::shared_ptr<const std::string> text, FrameType type) override {
        enqueue(QueuedFrame{std::move(text), type, {}});
    }

    bool sendAndWait(std::shared_ptr<const std::string> text, FrameType type) override {
        auto outcome = std::make_shared<std::promise<bool>>();
        std::future<bool> written = outcome->get_future();
        enqueue(QueuedFrame{std::move(text), type, [outcome](bool ok) { outcome->set_value(ok); }});
        if (written.wait_for(sendWaitLimit) != std::future_status::ready) {
            Log(DEBUG, "ws: write to", remote_, "did not finish in time");
            return false;
        }
        return written.get();
    }

    // On the strand (the listener calls the handler there).
    void start() {
        // No handshake or idle limit: an app may stay silent for as long as it likes.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws_.read_message_max(readMessageLimit);
        ws_.write_buffer_bytes(upgraderBufferBytes);
        ws_.auto_fragment(false);  // one message, one frame
        // Any Origin is accepted: Beast does not check it.
        ws_.async_accept(request_, beast::bind_front_handler(&HubSession<NextLayer>::onAccept, shared_from_this()));
    }

private:
    void onAccept(beast::error_code ec) {
        request_ = {};
        if (ec) {
            Log(DEBUG, "ws: handshake with", remote_, "failed:", ec.message());
            return;
        }
        // Idle connections give their TLS record buffers back.
        SSL_set_mode(ws_.next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
        addClient(shared_from_this());
        Log(DEBUG, "ws: connected", remote_);
        enqueue(QueuedFrame{std::make_shared<const std::string>(pingText), FrameType::Text, {}});
        readNext();
    }

    void readNext() {
        ws_.async_read(buffer_, beast::bind_front_handler(&HubSession<NextLayer>::onRead, shared_from_this()));
    }

    void onRead(beast::error_code ec, std::size_t) {
        if (ec) {
            Log(DEBUG, "ws: read from", remote_, "ended:", ec.message());
            return end();
        }
        auto text = std::make_shared<std::string>(beast::buffers_to_string(buffer_.data()));
        FrameType type = ws_.got_text() ? FrameType::Text : FrameType::Binary;
        buffer_ = beast::flat_buffer();  // an idle connection keeps no message buffer
        postToWorkers([self = shared_from_this(), text, type] {
            self->handle(*text, type);
        });
    }

    // On a worker. The next read waits until the handler has returned.
    void handle(const std::string& text, FrameType type) {
        handleFrame(shared_from_this(), text, type, PbxWait::OwnThread, [self = shared_from_this()] {
            net::post(self->ws_.get_executor(), [self] {
                if (!self->ended_) self->readNext();
            });
        });
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        unregister(shared_from_this());
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(net::socket_base::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();  // a write in flight fails and takes the queue with it
    }

    // Any thread. Frames wait in the inbox; the strand is asked to take them only when
    // it has not been asked yet, so a burst of broadcasts costs one post per connection.
    void enqueue(QueuedFrame frame) {
        bool post;
        {
            std::lock_guard lock(inboxMutex_);
            inbox_.push_back(std::move(frame));
            post = !inboxScheduled_;
            inboxScheduled_ = true;
        }
        if (post) net::post(ws_.get_executor(), [self = shared_from_this()] { self->takeInbox(); });
    }

    void takeInbox() {
        std::vector<QueuedFrame> arrived;
        {
            std::lock_guard lock(inboxMutex_);
            arrived.swap(inbox_);
            inboxScheduled_ = false;
        }
        if (ended_) {
            for (auto& frame : arrived) {
                Log(DEBUG, "ws: write to", remote_, "failed: connection closed");
                if (frame.done) frame.done(false);
            }
            return;
        }
        if (queue_.empty()) queue_ = std::move(arrived);
        else std::move(arrived.begin(), arrived.end(), std::back_inserter(queue_));
        if (!writing_) writeFront();
    }

    // On our own TLS stream frames are written straight into it, many per send; Beast
    // only answers pings and closes there, each in one piece, so nothing interleaves.
    static constexpr bool rawFrames = std::is_same_v<NextLayer, LeanTlsStream>;
    // Frames encrypted before one send; bounds the outbox of a slow reader.
    static constexpr std::size_t framesPerSend = 64;

    void writeFront() {
        writing_ = true;
        if constexpr (rawFrames) {
            pump();
        } else {
            const QueuedFrame& frame = queue_[head_];
            ws_.text(frame.type == FrameType::Text);
            ws_.async_write(net::buffer(*frame.text),
                            beast::bind_front_handler(&HubSession<NextLayer>::onWrite, shared_from_this()));
        }
    }

    // A server frame: FIN, the opcode, the length, no mask, the payload.
    static std::string_view frameBytes(const std::string& payload, FrameType type) {
        thread_local std::string frame;
        frame.clear();
        frame.push_back(static_cast<char>(type == FrameType::Text ? 0x81 : 0x82));
        std::size_t size = payload.size();
        if (size < 126) {
            frame.push_back(static_cast<char>(size));
        } else if (size <= 0xFFFF) {
            frame.push_back(126);
            for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
        } else {
            frame.push_back(127);
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
        }
        frame += payload;
        return frame;
    }

    // Encrypts what is queued (up to framesPerSend frames) and sends it in one go.
    void pump() {
        if constexpr (rawFrames) {
            auto& tls = ws_.next_layer();
            for (std::size_t n = 0; head_ < queue_.size() && n < framesPerSend; ++n) {
                QueuedFrame frame = std::move(queue_[head_++]);
                bool ok = !ended_ && tls.encrypt(frameBytes(*frame.text, frame.type));
                if (!ok && !ended_) Log(DEBUG, "ws: write to", remote_, "failed: TLS");
                if (frame.done) awaiting_.push_back(std::move(frame.done));
                if (!ok) return sendFailed();
            }
            if (head_ == queue_.size()) {
                queue_.clear();
                head_ = 0;
            }
            switch (tls.sendOutbox()) {
            case LeanTlsStream::Sent::All:
                settleAwaiting(true);
                if (ended_) failQueued();
                if (queue_.empty()) return writeNextOrRest();
                // More queued: go on after the other connections' turn.
                return net::post(ws_.get_executor(), [self = shared_from_this()] { self->pump(); });
            case LeanTlsStream::Sent::WouldBlock:
                return tls.async_flush(beast::bind_front_handler(&HubSession<NextLayer>::onFlushed, shared_from_this()));
            case LeanTlsStream::Sent::Failed:
                return sendFailed();
            }
        }
    }

    void sendFailed() {
        Log(DEBUG, "ws: write to", remote_, "failed");
        settleAwaiting(false);
        end();
        failQueued();
        writing_ = false;
    }

    void settleAwaiting(bool ok) {
        for (auto& done : awaiting_) done(ok);
        awaiting_.clear();
    }

    // The Beast path: one frame per write.
    void onWrite(beast::error_code ec, std::size_t) {
        QueuedFrame frame = std::move(queue_[head_++]);
        if (head_ == queue_.size()) {
            queue_.clear();
            head_ = 0;
        }
        if (ec) Log(DEBUG, "ws: write to", remote_, "failed:", ec.message());
        if (frame.done) frame.done(!ec);
        if (ended_) failQueued();
        writeNextOrRest();
    }

    void onFlushed(beast::error_code ec) {
        if (ec) {
            Log(DEBUG, "ws: write to", remote_, "failed:", ec.message());
            return sendFailed();
        }
        settleAwaiting(true);
        if (ended_) failQueued();
        writeNextOrRest();
    }

    void writeNextOrRest() {
        if (!queue_.empty()) return writeFront();
        writing_ = false;
        queue_.shrink_to_fit();
    }

    // The connection is closed: what is still queued cannot go out.
    void failQueued() {
        std::vector<QueuedFrame> rest = std::move(queue_);
        std::size_t from = head_;
        queue_.clear();
        head_ = 0;
        for (std::size_t i = from; i < rest.size(); ++i) {
            Log(DEBUG, "ws: write to", remote_, "failed: connection closed");
            if (rest[i].done) rest[i].done(false);
        }
    }

    websocket::stream<NextLayer> ws_;
    beast::http::request<beast::http::string_body> request_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::vector<QueuedFrame> queue_;  // from head_ on: waiting, the first in flight while writing_
    std::size_t head_ = 0;
    std::mutex inboxMutex_;
    std::vector<QueuedFrame> inbox_;  // guarded by inboxMutex_
    bool inboxScheduled_ = false;     // guarded by inboxMutex_
    std::vector<std::function<void(bool)>> awaiting_;  // sent frames' callbacks, until the send ends
    bool writing_ = false;  // a frame or a flush is in flight
    bool ended_ = false;
};

std::shared_ptr<const std::string> shared(const std::string& text) { return std::make_shared<const std::string>(text); }

std::vector<WsConn> connectionsLocked() {
    std::vector<WsConn> list;
    list.reserve(clients.size());
    for (const WSClient& c : clients) list.push_back(c.conn);
    return list;
}

// Message types whose handlers wait for the PBX: they get a thread of their own so
// that a slow PBX never ties up the shared workers.
bool waitsForPbx(const std::string& type) {
    return type == "AMI_CORESHOWCHANNELS" || type == "AMI_PARK" || type == "AMI_ATXFER" ||
           type == "AMI_MUTEAUDIO" || type == "AMI_REDIRECT";
}

void dispatch(const WsConn& conn, const Json& message, const std::string& type, FrameType frameType) {
    if (type == "PONG") return;
    if (type == "REGISTER") return wsREGISTER(conn, message);
    if (type == "UNREGISTER") {
        auto outcome = wsUNREGISTER(conn, message);
        replyToConnection(conn, outcome ? R"({"type":"UNREGISTER 200"})" : R"({"type":"UNREGISTER 500"})", frameType);
        return;
    }
    if (type == "AWAKE_STATUS") return wsAWAKE_STATUS(conn, message);
    if (type == "INVITE") {
        (void)wsINVITE(conn, message);
        replyToConnection(conn, R"({"type":"INVITE 200"})", frameType);
        return;
    }
    if (type == "SIP_RING") return wsSIPRing(conn, message);
    if (type == "CK_ANSWER") return wsCKANSWER(conn, message);
    if (type == "CK_HANGUP") return wsCKHangup(conn, message);
    if (type == "AMI_CORESHOWCHANNELS") return wsAMICoreShowChannels(conn);
    if (type == "AMI_PARK") return wsAMIPark(conn, message);
    if (type == "AMI_ATXFER") return wsAMIATXFER(conn, message);
    if (type == "AMI_MUTEAUDIO") return wsAMIMuteAudio(conn, message);
    if (type == "AMI_REDIRECT") return wsAMIRedirect(conn, message);
    if (type == "MORE_EXTENSIONS") return wsMOREEXTENSIONS(conn, message);
    if (type == "GET_EXTENSION") return wsGETEXENSION(conn, message);
    Log(DEBUG, "ws: unknown type ignored");
}

void dispatchGuarded(const WsConn& conn, const Json& message, const std::string& type, FrameType frameType) {
    try {
        dispatch(conn, message, type, frameType);
    } catch (const std::exception& e) {
        Log(ERROR, "ws: handler of", type, "failed:", e.what());
    } catch (...) {
        Log(ERROR, "ws: handler of", type, "failed");
    }
}

// The message as a trace: device tokens are secrets.
std::string traceText(const Json& message, std::size_t size) {
    if (!message.is_object()) return "(not an object, " + std::to_string(size) + " bytes)";
    if (!message.contains("device_token")) return size > 4096 ? "(" + std::to_string(size) + " bytes)" : encodeJson(message);
    Json masked = message;
    masked["device_token"] = "***";
    return size > 4096 ? "(" + std::to_string(size) + " bytes)" : encodeJson(masked);
}

}  // namespace

namespace hubdetail {
std::optional<std::string> textMember(const Json& message, const char* key) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
}  // namespace hubdetail

namespace {
// REGISTER, UNREGISTER and AWAKE_STATUS from the read loop: they wait for the save of
// the registrations, which serves many connections at once, so they finish through a
// continuation instead of holding a worker meanwhile. The next read still starts only
// after the reply. False for other types.
bool dispatchRegistration(const WsConn& conn, const Json& message, const std::string& kind, FrameType frameType,
                          const std::function<void()>& next) {
    if (kind != "REGISTER" && kind != "UNREGISTER" && kind != "AWAKE_STATUS") return false;
    auto called = std::make_shared<std::atomic<bool>>(false);
    auto finish = [called, next] {
        if (!called->exchange(true)) next();
    };
    try {
        if (kind == "REGISTER") {
            wsREGISTERThen(conn, message, finish);
        } else if (kind == "UNREGISTER") {
            wsUNREGISTERThen(conn, message, [conn, frameType, finish](Result<> outcome) {
                replyToConnection(conn, outcome ? R"({"type":"UNREGISTER 200"})" : R"({"type":"UNREGISTER 500"})",
                                  frameType);
                finish();
            });
        } else {
            wsAWAKE_STATUSThen(conn, message, finish);
        }
    } catch (const std::exception& e) {
        Log(ERROR, "ws: handler of", kind, "failed:", e.what());
        finish();
    } catch (...) {
        Log(ERROR, "ws: handler of", kind, "failed");
        finish();
    }
    return true;
}

void handleFrame(const WsConn& conn, const std::string& text, FrameType type, PbxWait wait,
                 std::function<void()> next) {
    Json message = parseJson(text).value_or(Json::object());
    if (!message.is_object()) message = Json::object();
    Log(DEBUG, "ws: message from", conn->remoteAddress(), traceText(message, text.size()));
    auto kind = hubdetail::textMember(message, "type");
    if (!kind) return next();
    if (wait == PbxWait::OwnThread && dispatchRegistration(conn, message, *kind, type, next)) return;
    if (wait == PbxWait::OwnThread && waitsForPbx(*kind)) {
        try {
            std::thread([conn, message = std::move(message), kind = *kind, type, next] {
                dispatchGuarded(conn, message, kind, type);
                next();
            }).detach();
            return;
        } catch (const std::system_error& e) {
            Log(DEBUG, "ws: no thread for", *kind, "- handled on the worker:", e.what());
        }
    }
    dispatchGuarded(conn, message, *kind, type);
    next();
}
}  // namespace

void handleMessage(const WsConn& conn, const std::string& text, FrameType type) {
    handleFrame(conn, text, type, PbxWait::Inline, [] {});
}

// ---- start-up ----

void startHub() {
    setWebSocketHandler([](WebSocketUpgrade upgrade) {
        std::string remote = endpointText(upgrade.remote);
        bool consumed = false;
        if (auto lean = LeanTlsStream::takeFrom(upgrade.stream, consumed)) {
            std::make_shared<HubSession<LeanTlsStream>>(std::move(*lean), std::move(upgrade.request), remote)->start();
        } else if (!consumed) {
            std::make_shared<HubSession<TlsStream>>(std::move(upgrade.stream), std::move(upgrade.request), remote)
                ->start();
        } else {
            Log(DEBUG, "ws: connection from", remote, "lost while taking over its TLS session");
        }
    });
    UserStoreHooks hooks = userStoreHooks();
    hooks.findRegistrationsByExten = [](const std::string& exten) {
        std::vector<DeviceRegistrationRef> refs;
        for (const WSRegister& r : findClientsByExten(exten)) refs.push_back({r.Username, r.Device_Token});
        return refs;
    };
    hooks.sendTextToDeviceToken = sendTextToDeviceToken;
    setUserStoreHooks(std::move(hooks));
}

// ---- clients table ----

void addClient(const WsConn& conn) {
    auto lock = lockStateExclusive();
    clients.push_back(WSClient{conn, {}});
}

void unregister(const WsConn& conn) {
    const std::string& address = conn->remoteAddress();
    auto lock = lockStateExclusive();
    for (WSRegister& r : registeredLocked())
        if (r.Remote_Addr == address) r.Remote_Addr.clear();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->conn == conn) {
            clients.erase(it);
            return;
        }
    }
}

ClientMatch findClientByConn(const WsConn& conn) {
    auto lock = lockStateShared();
    for (size_t i = 0; i < clients.size(); ++i)
        if (clients[i].conn == conn) return {static_cast<int>(i), clients[i]};
    return {};
}

bool setClientDeviceToken(const WsConn& conn, const std::string& deviceToken) {
    auto lock = lockStateExclusive();
    for (WSClient& c : clients) {
        if (c.conn == conn) {
            c.device_token = deviceToken;
            return true;
        }
    }
    return false;
}

std::vector<WSClient> allClients() {
    auto lock = lockStateShared();
    return clients;
}

std::vector<WSRegister> findClientsByExten(const std::string& exten) {
    std::vector<WSRegister> found;
    auto lock = lockStateShared();
    for (const WSRegister& r : registeredLocked())
        if (r.Exten == exten) found.push_back(r);
    return found;
}

// ---- sending ----

bool sendToConnection(const WsConn& conn, const std::string& text) {
    return conn->sendAndWait(shared(text), FrameType::Text);
}

void replyToConnection(const WsConn& conn, const std::string& text, FrameType type) {
    conn->queueFrame(shared(text), type);
}

void broadcast(const std::string& text) {
    std::vector<WsConn> targets;
    {
        auto lock = lockStateShared();
        targets = connectionsLocked();
    }
    auto frame = shared(text);  // one buffer, shared by every queue
    for (const WsConn& conn : targets) conn->queueFrame(frame, FrameType::Text);
}

int sendTextToDeviceToken(const std::string& deviceToken, const std::string& text) {
    std::vector<WsConn> targets;
    {
        auto lock = lockStateShared();
        for (const WSClient& c : clients)
            if (c.device_token == deviceToken) targets.push_back(c.conn);
    }
    auto frame = shared(text);
    int written = 0;
    for (const WsConn& conn : targets)
        if (conn->sendAndWait(frame, FrameType::Text)) ++written;
    return written;
}
