// The "/ws" endpoint: the handshake, the `clients` table, the dispatch of received
// messages by type and the sends other subsystems use. The connections themselves
// live in lean_session.cpp (our own TLS stream and framing).
#include "hub/ws_hub.h"

#include "core/heap_trim.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/workers.h"
#include "hub/handlers.h"
#include "hub/lean_session.h"
#include "hub/message_trace.h"
#include "hub/pbx_waits.h"
#include "hub/session_dispatch.h"
#include "hub/ws_frames.h"
#include "net/server.h"
#include "net/websocket_upgrade.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

// Guarded by the state lock.
std::vector<WSClient> clients;
std::uint64_t clientsVersion = 0;  // moves with every change of `clients`

// The connections of `clients` in table order as broadcasts use them: one list shared
// by every broadcast until the table changes, instead of a copy of every connection's
// handle per event.
struct BroadcastTargets {
    std::mutex mutex;  // taken inside the state lock, never around it
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<WsConn>> list;
};

BroadcastTargets& broadcastTargets() {
    static auto* targets = new BroadcastTargets;
    return *targets;
}

// The handshake's buffers: the 101 response is written in pieces of this size.
constexpr std::size_t upgraderBufferBytes = 1024;

std::atomic<long long> pingIntervalMs{30000};
std::atomic<long long> pongTimeoutMs{30000};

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

std::shared_ptr<const std::vector<WsConn>> currentBroadcastTargets() {
    BroadcastTargets& targets = broadcastTargets();
    std::shared_ptr<const std::vector<WsConn>> replaced;  // let go of outside the locks
    auto lock = lockStateShared();
    std::lock_guard guard(targets.mutex);
    if (!targets.list || targets.version != clientsVersion) {
        replaced = std::move(targets.list);
        targets.list = std::make_shared<const std::vector<WsConn>>(connectionsLocked());
        targets.version = clientsVersion;
    }
    return targets.list;
}

// After `clients` changed (outside the state lock): the list goes, so that it keeps no
// ended connection alive until the next broadcast.
void forgetBroadcastTargets() {
    std::shared_ptr<const std::vector<WsConn>> replaced;
    BroadcastTargets& targets = broadcastTargets();
    std::lock_guard guard(targets.mutex);
    replaced = std::move(targets.list);
}

// ---- dispatch ----

enum class RunsOn {
    Worker,        // runs to its end on the worker that parsed the message
    PbxWait,       // waits for the PBX: runs on the bounded PBX-wait pool
    Continuation,  // waits for the registrations save without holding a thread
};

using Handler = void (*)(const WsConn&, const Json&, FrameType);
using ContinuationHandler = void (*)(const WsConn&, const Json&, FrameType, std::function<void()> done);

struct MessageRoute {
    std::string_view type;
    RunsOn runs;
    Handler handle = nullptr;                 // Worker and PbxWait
    ContinuationHandler handleThen = nullptr;  // Continuation: `done` follows the reply
};

// Every message type the hub answers, and how its handler runs. Other types are ignored.
const MessageRoute messageRoutes[] = {
    {"PONG", RunsOn::Worker, [](const WsConn&, const Json&, FrameType) {}},
    {"REGISTER", RunsOn::Continuation, nullptr,
     [](const WsConn& c, const Json& m, FrameType, std::function<void()> done) { wsREGISTERThen(c, m, std::move(done)); }},
    {"UNREGISTER", RunsOn::Continuation, nullptr,
     [](const WsConn& c, const Json& m, FrameType frameType, std::function<void()> done) {
         wsUNREGISTERThen(c, m, [c, frameType, done = std::move(done)](Result<> outcome) {
             replyToUnregister(c, outcome, frameType);
             done();
         });
     }},
    {"AWAKE_STATUS", RunsOn::Continuation, nullptr,
     [](const WsConn& c, const Json& m, FrameType, std::function<void()> done) {
         wsAWAKE_STATUSThen(c, m, std::move(done));
     }},
    {"INVITE", RunsOn::Worker,
     [](const WsConn& c, const Json& m, FrameType frameType) {
         (void)wsINVITE(c, m);  // answered 200 whatever became of it
         replyToConnection(c, R"({"type":"INVITE 200"})", frameType);
     }},
    {"SIP_RING", RunsOn::Worker, [](const WsConn& c, const Json& m, FrameType) { wsSIPRing(c, m); }},
    {"CK_ANSWER", RunsOn::Worker, [](const WsConn& c, const Json& m, FrameType) { wsCKANSWER(c, m); }},
    {"CK_HANGUP", RunsOn::Worker, [](const WsConn& c, const Json& m, FrameType) { wsCKHangup(c, m); }},
    {"AMI_CORESHOWCHANNELS", RunsOn::PbxWait, [](const WsConn& c, const Json&, FrameType) { wsAMICoreShowChannels(c); }},
    {"AMI_PARK", RunsOn::PbxWait, [](const WsConn& c, const Json& m, FrameType) { wsAMIPark(c, m); }},
    {"AMI_ATXFER", RunsOn::PbxWait, [](const WsConn& c, const Json& m, FrameType) { wsAMIATXFER(c, m); }},
    {"AMI_MUTEAUDIO", RunsOn::PbxWait, [](const WsConn& c, const Json& m, FrameType) { wsAMIMuteAudio(c, m); }},
    {"AMI_REDIRECT", RunsOn::PbxWait, [](const WsConn& c, const Json& m, FrameType) { wsAMIRedirect(c, m); }},
    {"MORE_EXTENSIONS", RunsOn::Worker, [](const WsConn& c, const Json& m, FrameType) { wsMOREEXTENSIONS(c, m); }},
    {"GET_EXTENSION", RunsOn::Worker, [](const WsConn& c, const Json& m, FrameType) { wsGETEXENSION(c, m); }},
};

const MessageRoute* routeOf(const std::string& type) {
    for (const MessageRoute& route : messageRoutes)
        if (route.type == type) return &route;
    return nullptr;
}

// Runs `call`; a handler that throws is traced and counts as finished.
template <class Call>
void guarded(const std::string& type, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        Log(ERROR, "ws: handler of", type, "failed:", e.what());
    } catch (...) {
        Log(ERROR, "ws: handler of", type, "failed");
    }
}

// Runs the message's handler the way its route says; `next` runs exactly once, when
// the handler has finished.
void dispatch(const WsConn& conn, std::shared_ptr<const Json> message, const std::string& type, FrameType frameType,
              std::function<void()> next) {
    const MessageRoute* route = routeOf(type);
    if (!route) {
        Log(DEBUG, "ws: unknown type ignored");
        return next();
    }
    next = [next = std::move(next), type, started = MetricClock::now()] {
        observeWsMessage(type, secondsSince(started));
        next();
    };
    switch (route->runs) {
    case RunsOn::Worker:
        guarded(type, [&] { route->handle(conn, *message, frameType); });
        return next();
    case RunsOn::PbxWait: {
        bool queued = pbxWaits().tryPost([conn, message, type, frameType, next, route] {
            guarded(type, [&] { route->handle(conn, *message, frameType); });
            next();
        });
        if (!queued) {
            Log(DEBUG, "ws:", type, "failed: too many messages wait for the PBX");
            next();
        }
        return;
    }
    case RunsOn::Continuation: {
        auto called = std::make_shared<std::atomic<bool>>(false);
        auto finish = [called, next] {
            if (!called->exchange(true)) next();
        };
        bool threw = true;
        guarded(type, [&] {
            route->handleThen(conn, *message, frameType, finish);
            threw = false;
        });
        if (threw) finish();
        return;
    }
    }
}

void handleFrame(const WsConn& conn, const std::string& text, FrameType type, std::function<void()> next) {
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) {
        Log(DEBUG, "ws: message from", conn->remoteAddress(), "is not a JSON object (", text.size(), "bytes)");
        return next();
    }
    auto message = std::make_shared<const Json>(std::move(*parsed));
    Log(DEBUG, "ws: message from", conn->remoteAddress(), tracedMessage(*message, text.size()));
    auto kind = hubdetail::textMember(*message, "type");
    if (!kind) return next();
    dispatch(conn, std::move(message), *kind, type, std::move(next));
}

// Pings the connections that are due and closes those whose pong is overdue.
[[noreturn]] void runKeepAlive() {
    for (;;) {
        KeepAlive rules = keepAliveSettings();
        auto shortest = rules.interval.count() == 0 ? rules.timeout : std::min(rules.interval, rules.timeout);
        std::this_thread::sleep_for(std::clamp(shortest / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000)));
        if (rules.interval.count() == 0) continue;
        std::vector<WsConn> targets;
        {
            auto lock = lockStateShared();
            targets = connectionsLocked();
        }
        auto now = std::chrono::steady_clock::now();
        for (const WsConn& conn : targets) conn->keepAlive(now);
    }
}

}  // namespace

void handleReadMessage(const WsConn& conn, std::shared_ptr<const std::string> text, FrameType type,
                       std::function<void()> next) {
    postToWorkers([conn, text = std::move(text), type, next = std::move(next)]() mutable {
        handleFrame(conn, *text, type, std::move(next));
    });
}

KeepAlive keepAliveSettings() {
    return {std::chrono::milliseconds(pingIntervalMs.load()), std::chrono::milliseconds(pongTimeoutMs.load())};
}

void setKeepAlive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    pingIntervalMs = interval.count();
    pongTimeoutMs = timeout.count();
}

// ---- start-up ----

void startHub() {
    setKeepAlive(std::chrono::milliseconds(settings().wsPingIntervalMs),
                 std::chrono::milliseconds(settings().wsPongTimeoutMs));
    static std::once_flag keepAliveStarted;
    std::call_once(keepAliveStarted, [] { std::thread(runKeepAlive).detach(); });
    setWebSocketHandler([](WebSocketUpgrade upgrade) {
        // Beast answers the upgrade; the session then takes the TLS stream out of it.
        auto ws = std::make_shared<websocket::stream<TlsStream>>(std::move(upgrade.stream));
        // No handshake or idle limit: an app may stay silent for as long as it likes.
        ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        ws->write_buffer_bytes(upgraderBufferBytes);
        auto request = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(upgrade.request));
        std::string remote = endpointText(upgrade.remote);
        // Any Origin is accepted: Beast does not check it. Beast only writes the answer
        // here; the app's first frames, if it sent them with the request, wait in
        // `alreadyRead` and in the TLS stream for the session.
        ws->async_accept(*request, [ws, request, remote, slot = std::move(upgrade.slot),
                                    alreadyRead = std::move(upgrade.alreadyRead)](beast::error_code ec) mutable {
            if (ec) {
                Log(DEBUG, "ws: handshake with", remote, "failed:", ec.message());
                return;
            }
            if (auto lean = LeanTlsStream::takeFrom(ws->next_layer(), std::move(alreadyRead)))
                startLeanSession(std::move(*lean), remote, std::move(slot));
            else
                Log(DEBUG, "ws: connection from", remote, "lost while taking over its TLS session");
        });
    });
}

// ---- clients table ----

void addClient(const WsConn& conn) {
    {
        auto lock = lockStateExclusive();
        clients.push_back(WSClient{conn, {}});
        ++clientsVersion;
    }
    forgetBroadcastTargets();
}

void unregister(const WsConn& conn) {
    noteConnectionChurn();
    const std::string& address = conn->remoteAddress();
    {
        auto lock = lockStateExclusive();
        clearRegisteredRemoteAddrLocked(address);
        auto it = std::find_if(clients.begin(), clients.end(), [&](const WSClient& c) { return c.conn == conn; });
        if (it == clients.end()) return;
        clients.erase(it);
        ++clientsVersion;
    }
    forgetBroadcastTargets();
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

std::vector<WsConn> openConnectionsOfDeviceToken(const std::string& deviceToken) {
    std::vector<WsConn> found;
    auto lock = lockStateShared();
    for (const WSClient& c : clients)
        if (c.device_token == deviceToken) found.push_back(c.conn);
    return found;
}

std::vector<WsConn> openConnectionsOfUser(const std::string& username) {
    std::vector<WsConn> found;
    auto lock = lockStateShared();
    std::vector<std::string_view> addresses;
    for (const WSRegister& r : registeredRowsLocked())
        if (r.Username == username && !r.Remote_Addr.empty()) addresses.push_back(r.Remote_Addr);
    if (addresses.empty()) return found;
    for (const WSClient& c : clients)
        if (c.conn && std::ranges::find(addresses, c.conn->remoteAddress()) != addresses.end()) found.push_back(c.conn);
    return found;
}

size_t clientCount() {
    auto lock = lockStateShared();
    return clients.size();
}

std::vector<WSRegister> findClientsByExten(const std::string& exten) { return findAllRegisteredWithExten(exten); }

// ---- sending ----

bool sendToConnection(const WsConn& conn, const std::string& text) {
    return conn->queueFrame(shared(text), FrameType::Text);
}

void replyToConnection(const WsConn& conn, const std::string& text, FrameType type) {
    (void)conn->queueFrame(shared(text), type);
}

void broadcast(const std::string& text) {
    std::shared_ptr<const std::vector<WsConn>> targets = currentBroadcastTargets();
    // One payload and one frame, shared by every queue.
    BroadcastFrame frame{shared(text), nullptr};
    auto wire = std::make_shared<std::string>();
    wsframe::appendFrame(*wire, wsframe::Opcode::Text, text);
    frame.wire = std::move(wire);
    auto pending = std::make_shared<std::vector<WsConnection*>>();  // kept alive by `targets`
    for (const WsConn& conn : *targets)
        if (conn->queueForBroadcast(frame)) pending->push_back(conn.get());
    if (pending->empty()) return;
    // Each I/O thread sends to every n-th connection, so the table order roughly holds.
    // Frames of a burst that arrive while these run are sent with them.
    int threads = ioThreadCount();
    for (int first = 0; first < threads; ++first)
        postToIoThreads([targets, pending, first, threads] {
            for (std::size_t i = static_cast<std::size_t>(first); i < pending->size(); i += static_cast<std::size_t>(threads))
                (*pending)[i]->sendQueued();
        });
}

int sendTextToDeviceToken(const std::string& deviceToken, const std::string& text) {
    std::vector<WsConn> targets = openConnectionsOfDeviceToken(deviceToken);
    auto frame = shared(text);
    int queued = 0;
    for (const WsConn& conn : targets)
        if (conn->queueFrame(frame, FrameType::Text)) ++queued;
    return queued;
}
