// The "/ws" endpoint: the handshake, the `clients` table, the dispatch of received
// messages by type and the sends other subsystems use. The connections themselves
// live in lean_session.cpp (our own TLS stream and framing) and, for the rare
// connection whose TLS session cannot leave Asio, beast_session.cpp.
#include "hub/ws_hub.h"

#include "core/heap_trim.h"
#include "core/log.h"
#include "core/server.h"
#include "core/state.h"
#include "core/websocket_upgrade.h"
#include "core/workers.h"
#include "hub/handlers.h"
#include "hub/beast_session.h"
#include "hub/lean_session.h"
#include "hub/session_dispatch.h"
#include "store/user_hooks.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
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

// The handshake's buffers: the 101 response is written in pieces of this size.
constexpr std::size_t upgraderBufferBytes = 1024;

std::shared_ptr<const std::string> shared(const std::string& text) { return std::make_shared<const std::string>(text); }

// The hub's answer to UNREGISTER, in the frame type of the request.
void replyToUnregister(const WsConn& conn, const Result<>& outcome, FrameType frameType) {
    replyToConnection(conn, outcome ? R"({"type":"UNREGISTER 200"})" : R"({"type":"UNREGISTER 500"})", frameType);
}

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
        replyToUnregister(conn, wsUNREGISTER(conn, message), frameType);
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
                replyToUnregister(conn, outcome, frameType);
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

void handleReadMessage(const WsConn& conn, std::shared_ptr<const std::string> text, FrameType type,
                       std::function<void()> next) {
    postToWorkers([conn, text = std::move(text), type, next = std::move(next)]() mutable {
        handleFrame(conn, *text, type, PbxWait::OwnThread, std::move(next));
    });
}

// ---- start-up ----

void startHub() {
    setWebSocketHandler([](WebSocketUpgrade upgrade) {
        auto ws = std::make_shared<AcceptedWebSocket>(std::move(upgrade.stream));
        // No handshake or idle limit: an app may stay silent for as long as it likes.
        ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws->write_buffer_bytes(upgraderBufferBytes);
        ws->auto_fragment(false);  // one message, one frame
        auto request = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(upgrade.request));
        std::string remote = endpointText(upgrade.remote);
        // Any Origin is accepted: Beast does not check it.
        ws->async_accept(*request, [ws, request, remote](beast::error_code ec) {
            if (ec) {
                Log(DEBUG, "ws: handshake with", remote, "failed:", ec.message());
                return;
            }
            bool consumed = false;
            if (auto lean = LeanTlsStream::takeFrom(ws->next_layer(), consumed)) {
                startLeanSession(std::move(*lean), remote);
            } else if (!consumed) {
                ws->read_message_max(wsMessageLimit);
                startBeastSession(std::move(*ws), remote);
            } else {
                Log(DEBUG, "ws: connection from", remote, "lost while taking over its TLS session");
            }
        });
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
    noteConnectionChurn();
    const std::string& address = conn->remoteAddress();
    auto lock = lockStateExclusive();
    for (WSRegister& r : registeredRowsLocked())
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
    for (const WSRegister& r : registeredRowsLocked())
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
    auto pending = std::make_shared<std::vector<WsConn>>();
    for (const WsConn& conn : targets)
        if (conn->queueForBroadcast(frame)) pending->push_back(conn);
    if (pending->empty()) return;
    // Each I/O thread sends to every n-th connection, so the table order roughly holds.
    // Frames of a burst that arrive while these run are sent with them.
    int threads = ioThreadCount();
    for (int first = 0; first < threads; ++first)
        postToIoThreads([pending, first, threads] {
            for (std::size_t i = static_cast<std::size_t>(first); i < pending->size(); i += static_cast<std::size_t>(threads))
                (*pending)[i]->sendQueued();
        });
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
