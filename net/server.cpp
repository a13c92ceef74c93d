// The HTTPS listener. Every connection runs on its own strand: TLS handshake, HTTP/1.1
// with keep-alive, each request's record built and its handler run on a worker pool
// (handlers may block, and parsing a large form costs time), its response written back
// on the strand. Upgrades on "/ws" are handed to the WebSocket hub.
#include "net/server.h"

#include "core/config_keys.h"
#include "core/deadline.h"
#include "core/fair_job_pool.h"
#include "core/files.h"
#include "core/guarded_slot.h"
#include "core/heap_trim.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "core/workers.h"
#include "net/client_ip.h"
#include "net/connection_slot.h"
#include "net/descriptor_limit.h"
#include "net/http.h"
#include "net/route_paths.h"
#include "net/routes.h"
#include "net/websocket_upgrade.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint32_t requestHeaderLimit = 64 * 1024;
constexpr int ioThreads = 2;
// How long after a handler's 503 its database statements stop (see onBody).
constexpr auto handlerDeadlineGrace = std::chrono::milliseconds(100);

std::atomic<unsigned short> listeningPort{0};

// Descriptors the process needs beside its connections: the database pool (counted
// apart, it is a setting), the AMI link, cloud and mail requests from every worker,
// static files being sent, child processes' pipes, the log and the libraries' own.
constexpr int descriptorsBesideConnections = 1024;
// Below this many connections the server would not be worth starting.
constexpr int fewestConnections = 100;

// The limits in force, read at the start of each phase and each accept.
struct LimitsInForce {
    std::atomic<long long> handshakeMs, headerMs, bodyMs, handlerMs, writeMs;
    std::atomic<int> maxConnections, maxConnectionsPerAddress, maxHttpConnectionsPerAddress;

    explicit LimitsInForce(const HttpLimits& limits) { store(limits); }
    void store(const HttpLimits& limits) {
        handshakeMs = limits.handshake.count();
        headerMs = limits.header.count();
        bodyMs = limits.body.count();
        handlerMs = limits.handler.count();
        writeMs = limits.write.count();
        maxConnections = limits.maxConnections;
        maxConnectionsPerAddress = limits.maxConnectionsPerAddress;
        maxHttpConnectionsPerAddress = limits.maxHttpConnectionsPerAddress;
    }
};

LimitsInForce& limitsInForce() {
    static LimitsInForce* limits = new LimitsInForce(httpLimitsFrom(Settings{}));
    return *limits;
}

std::chrono::milliseconds headerTimeout() { return std::chrono::milliseconds(limitsInForce().headerMs.load()); }
std::chrono::milliseconds handshakeTimeout() { return std::chrono::milliseconds(limitsInForce().handshakeMs.load()); }
std::chrono::milliseconds bodyTimeout() { return std::chrono::milliseconds(limitsInForce().bodyMs.load()); }
std::chrono::milliseconds handlerTimeout() { return std::chrono::milliseconds(limitsInForce().handlerMs.load()); }
std::chrono::milliseconds writeTimeout() { return std::chrono::milliseconds(limitsInForce().writeMs.load()); }

// A place for a new connection from the host, or none when a cap is reached.
ConnectionSlot takeConnectionSlot(const std::string& host) {
    LimitsInForce& limits = limitsInForce();
    return ConnectionSlot::take(host, {.total = limits.maxConnections.load(),
                                       .perHost = limits.maxConnectionsPerAddress.load(),
                                       .httpPerHost = limits.maxHttpConnectionsPerAddress.load()});
}

// The I/O threads are detached and may free a TLS session while the process exits;
// OpenSSL's own exit-time cleanup would release state they still use. The process is
// ending anyway, so that cleanup is left out.
[[maybe_unused]] const bool openSslKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Never destroyed: I/O threads may still read it while the process exits.
GuardedSlot<WebSocketHandler>& storedWebSocketHandler() {
    static auto* handler = new GuardedSlot<WebSocketHandler>;
    return *handler;
}

// How to stop the listener that runs, for a clean stop of the process.
GuardedSlot<std::function<void()>>& runningListener() {
    static auto* slot = new GuardedSlot<std::function<void()>>;
    return *slot;
}

// The I/O context and its threads live until the process ends; nothing stops them.
struct Runtime {
    net::io_context ioc{ioThreads};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
    std::once_flag threadsStarted;
};

Runtime& runtime() {
    static Runtime* instance = new Runtime;
    return *instance;
}

void startIoThreads(Runtime& rt) {
    std::call_once(rt.threadsStarted, [&rt] {
        for (int i = 0; i < ioThreads; ++i) {
            std::thread([&rt] {
                for (;;) {
                    try {
                        rt.ioc.run();
                        return;
                    } catch (const std::exception& e) {
                        writeStderrLine(std::string("http: I/O thread error: ") + e.what());
                    }
                }
            }).detach();
        }
    });
}

std::string hostText(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

tcp::endpoint unmapped(const tcp::endpoint& endpoint) {
    net::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return tcp::endpoint(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()), endpoint.port());
    return endpoint;
}

using BeastRequest = http::request<http::string_body>;

// Runs `serve` on a fresh response; anything it throws becomes a 500 and is written to
// stderr under `peer` (which `serve` may refine).
template <class Serve>
HttpResponse guarded(std::string& peer, Serve serve) {
    std::string failure;
    try {
        HttpResponse response;
        serve(response);
        return response;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    writeStderrLine("http: panic serving " + peer + ": " + failure);
    HttpResponse error;
    httpError(error, "Internal Server Error", 500);
    return error;
}

// Builds the request record (target, cookies, query and form parsing) and runs `serve`
// with it; a record that cannot be built is answered 400 and the connection closed.
template <class Serve>
HttpResponse withRequestRecord(BeastRequest& message, const std::string& host, unsigned short port, Serve serve) {
    std::string peer = host + ":" + std::to_string(port);
    return guarded(peer, [&](HttpResponse& response) {
        HttpHeaders headers;
        for (const auto& field : message) headers.add(std::string(field.name_string()), std::string(field.value()));
        auto built = makeHttpRequest(std::string(message.method_string()), std::string(message.target()),
                                     std::move(headers), std::move(message.body()), host, port);
        if (!built) {
            httpError(response, "400 Bad Request: " + built.error().message, 400);
            response.setHeader("Connection", "close");
            return;
        }
        peer = built->remoteAddr();
        serve(*built, response);
    });
}

// Runs the route's handler, on a worker.
HttpResponse serveRequest(BeastRequest& message, const std::string& host, unsigned short port) {
    return withRequestRecord(message, host, port, [](const HttpRequest& request, HttpResponse& response) {
        routeHandlerFor(request.path)(request, response);
    });
}

// Bodies up to this size may have their route's first stage run on the I/O thread: the
// requests memory answers are a few hundred bytes, and a larger body's parsing and
// decryption wait their turn on the workers, so a flood of large bodies cannot hold the
// I/O threads.
constexpr std::size_t firstStageBodyLimit = 16 * 1024;

// The response of a route's first stage, and the rest of the work when it did not answer.
struct FirstStageOutcome {
    HttpResponse response;
    HttpRest rest;
};

FirstStageOutcome runFirstStage(const HttpFirstStage& stage, BeastRequest& message, const std::string& host,
                                unsigned short port) {
    FirstStageOutcome outcome;
    outcome.response = withRequestRecord(message, host, port, [&](const HttpRequest& request, HttpResponse& response) {
        outcome.rest = stage(request, response);
    });
    return outcome;
}

// The rest of a first stage's work, on a worker.
HttpResponse serveRest(const HttpRest& rest, HttpResponse started, const std::string& host, unsigned short port) {
    std::string peer = host + ":" + std::to_string(port);
    return guarded(peer, [&](HttpResponse& response) {
        response = std::move(started);
        rest(response);
    });
}

// The client address an API request is counted under: the one its handler sees
// (X-Forwarded-For from a trusted proxy), else the TCP peer.
std::string apiCaller(const BeastRequest& message, const std::string& host) {
    HttpRequest caller;
    caller.remoteAddress = host;
    auto [first, last] = message.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) caller.headers.add("X-Forwarded-For", std::string(field->value()));
    auto address = getIP(caller);
    return address ? *address : host;
}

class HttpsSession : public std::enable_shared_from_this<HttpsSession> {
public:
    HttpsSession(tcp::socket&& socket, std::shared_ptr<ssl::context> context, tcp::endpoint remote,
                 ConnectionSlot slot)
        : executor_(socket.get_executor()), context_(std::move(context)), slot_(std::move(slot)),
          stream_(std::move(socket), *context_), remote_(unmapped(remote)), remoteHost_(hostText(remote.address())),
          handlerTimer_(executor_) {}

    void run() { net::dispatch(executor_, beast::bind_front_handler(&HttpsSession::onRun, shared_from_this())); }

private:
    void onRun() {
        // A limit of its own: a peer that never speaks TLS must not hold its slot for
        // as long as a keep-alive client may sit between two requests.
        beast::get_lowest_layer(stream_).expires_after(handshakeTimeout());
        stream_.async_handshake(ssl::stream_base::server,
                                beast::bind_front_handler(&HttpsSession::onHandshake, shared_from_this()));
    }

    void onHandshake(beast::error_code ec) {
        if (ec) {
            Log(DEBUG, "http: TLS handshake error from", remoteHost_ + ":" + std::to_string(remote_.port()) + ":",
                ec.message());
            return;
        }
        readHeader();
    }

    void readHeader() {
        parser_.emplace();
        parser_->header_limit(requestHeaderLimit);
        // The body's limit depends on the route, known once the header is in (below);
        // the parser would otherwise refuse a declared length at the end of the header.
        // (boost::none would refuse every body: Beast compares the length against it).
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // The same time-out covers an idle keep-alive connection waiting for its next request.
        beast::get_lowest_layer(stream_).expires_after(headerTimeout());
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&HttpsSession::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return answerAndClose(413, "http: request body too large");
        if (ec == http::error::header_limit) return answerAndClose(431, "431 Request Header Fields Too Large");
        if (ec == http::error::end_of_stream || ec == beast::error::timeout) return close();
        if (ec) {
            if (ec.category() == http::make_error_code(http::error::bad_target).category())
                return answerAndClose(400, "400 Bad Request");
            return;  // the peer is gone
        }
        // The body has a limit of its own, over the whole body (and a 100 Continue).
        beast::get_lowest_layer(stream_).expires_after(bodyTimeout());
        auto& request = parser_->get();
        version_ = request.version();

        std::string_view target = request.target();
        std::string_view rawPath = target.substr(0, target.find('?'));
        if (rawPath == routepath::ws && beast::websocket::is_upgrade(request)) {
            WebSocketHandler handler = webSocketHandler();
            if (handler) return handOver(std::move(handler));
        }

        // The route's own limit, or the listener's: a declared length over it is refused
        // before any of the body is read, a chunked body once it grows past it.
        auto decodedPath = urlDecode(rawPath, false);
        const std::string routedPath = decodedPath ? *decodedPath : std::string(rawPath);
        lane_ = routeLaneFor(routedPath);
        firstStage_ = lane_ == RouteLane::ClientApi ? routeFirstStageFor(routedPath) : HttpFirstStage();
        const std::uint64_t limit = routeBodyLimit(routedPath).value_or(httpBodyLimit);
        auto length = parser_->content_length();
        if (length && *length > limit) return answerAndClose(413, "http: request body too large");
        parser_->body_limit(limit);
        if (parser_->is_done()) return onBody({}, 0);
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
            http::async_write(stream_, *interim,
                              [self = shared_from_this(), interim](beast::error_code writeError, std::size_t) {
                                  if (writeError) return;
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpsSession::onBody, shared_from_this()));
    }

    void onBody(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return answerAndClose(413, "http: request body too large");
        if (ec == beast::error::timeout) {
            // The stream is closed already; a trickled body frees its slot and its memory.
            Log(DEBUG, "http: request body from", endpointText(remote_), "took too long");
            return;
        }
        if (ec) return;
        beast::get_lowest_layer(stream_).expires_never();
        auto request = std::make_shared<BeastRequest>(parser_->release());
        parser_.reset();
        keepAlive_ = request->keep_alive();
        head_ = request->method() == http::verb::head;

        // The job holds the session only weakly, so an overrun connection is freed at once.
        // Its caller's place in the API pool is free before the answer goes out: a client
        // that sends its next request as soon as it has the answer must find it free.
        auto answer = [weak = weak_from_this(), executor = executor_](HttpResponse response) {
            FairJobPool::releaseRunningJobPlace();
            net::post(executor, [weak, response = std::move(response)]() mutable {
                if (auto self = weak.lock()) self->onHandlerDone(std::move(response));
            });
        };
        std::function<void()> job;
        if (firstStage_ && request->body().size() <= firstStageBodyLimit &&
            !bodyIsForm(request->method_string(), (*request)[http::field::content_type])) {
            FirstStageOutcome staged = runFirstStage(firstStage_, *request, remoteHost_, remote_.port());
            if (!staged.rest) return writeResponse(std::move(staged.response));
            job = [answer, rest = std::move(staged.rest), started = std::move(staged.response), host = remoteHost_,
                   port = remote_.port()]() mutable {
                answer(serveRest(rest, std::move(started), host, port));
            };
        } else {
            job = [answer, request, host = remoteHost_, port = remote_.port()] {
                answer(serveRequest(*request, host, port));
            };
        }
        // The handler's database statements keep to the time the client is answered 503 at
        // the latest, and a little more: the 503 goes out before they give up, so the client
        // gets it rather than the handler's own failure.
        const auto deadline = DeadlineClock::now() + handlerTimeout();
        job = underDeadline(deadline + handlerDeadlineGrace, std::move(job));
        if (lane_ == RouteLane::ClientApi) {
            if (postToApiWorkers(apiCaller(*request, remoteHost_), std::move(job)) != FairJobPool::Admission::Queued)
                return answerBusy();
        } else {
            postToWorkers(std::move(job));
        }

        // The timer's wait keeps the session alive while the handler runs.
        handlerPending_ = true;
        handlerTimer_.expires_at(deadline);
        // The request's number: a wait that fired just as its handler finished must not
        // cut off the next request of the connection.
        handlerTimer_.async_wait([self = shared_from_this(), request = ++requestNumber_](beast::error_code timerError) {
            if (!timerError && request == self->requestNumber_) self->onHandlerOverrun();
        });
    }

    // Answered at once rather than queued: this caller already has as many API requests
    // waiting or running as one address may (or the pool's queue is full), and queueing
    // more would only lengthen the wait for everyone behind them. The connection stays
    // usable; Retry-After tells the app when to try again.
    void answerBusy() {
        Log(DEBUG, "http: API request from", endpointText(remote_), "refused: too many in progress");
        HttpResponse response;
        httpError(response, "503 Service Unavailable: too many requests in progress", 503);
        response.setHeader("Retry-After", "1");
        enableCors(response);
        writeResponse(std::move(response));
    }

    void onHandlerDone(HttpResponse response) {
        if (!handlerPending_) return;  // answered 503 already
        handlerPending_ = false;
        handlerTimer_.cancel();
        writeResponse(std::move(response));
    }

    // A definite answer rather than a bare close: a client (a browser on a reused
    // connection above all) retries a request whose connection closed unanswered, which
    // would pile a second slow handler onto the pool.
    void onHandlerOverrun() {
        if (!handlerPending_) return;
        handlerPending_ = false;
        Log(DEBUG, "http: handler for", endpointText(remote_), "took too long; answered 503");
        HttpResponse response;
        httpError(response, "503 Service Unavailable: the request took too long", 503);
        answerAndClose(std::move(response));
    }

    void handOver(WebSocketHandler handler) {
        beast::get_lowest_layer(stream_).expires_never();
        slot_.markWebSocket();
        WebSocketUpgrade upgrade{std::move(stream_), parser_->release(), remote_, std::move(slot_),
                                 beast::buffers_to_string(buffer_.data())};
        parser_.reset();
        buffer_ = beast::flat_buffer();
        try {
            handler(std::move(upgrade));
        } catch (const std::exception& e) {
            writeStderrLine(std::string("http: WebSocket hand-over failed: ") + e.what());
        }
    }

    void answerAndClose(int status, std::string_view text) {
        HttpResponse response;
        httpError(response, text, status);
        head_ = false;
        answerAndClose(std::move(response));
    }

    void answerAndClose(HttpResponse response) {
        keepAlive_ = false;
        writeResponse(std::move(response));
    }

    void writeResponse(HttpResponse response) {
        auto message = std::make_shared<http::response<http::string_body>>();
        message->version(version_);
        int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
        message->result(static_cast<unsigned>(status));
        bool keepAlive = keepAlive_;
        for (const auto& [name, value] : response.headers.items()) {
            if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
            if (beast::iequals(name, "Connection")) {
                if (beast::iequals(value, "close")) keepAlive = false;
                continue;
            }
            message->insert(name, value);
        }
        if (message->find(http::field::date) == message->end())
            message->set(http::field::date, formatHttpDate(std::time(nullptr)));
        bool bodyless = status < 200 || status == 204 || status == 304;
        if (!bodyless) {
            if (message->find(http::field::content_type) == message->end() && !response.body.empty())
                message->set(http::field::content_type, sniffContentType(response.body));
            std::size_t length = response.body.size();
            message->body() = std::move(response.body);
            message->prepare_payload();
            if (head_) {
                message->body().clear();
                message->content_length(length);
            }
        }
        message->keep_alive(keepAlive);
        bool close = message->need_eof();
        beast::get_lowest_layer(stream_).expires_after(writeTimeout());
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message, close](beast::error_code ec, std::size_t) {
                              self->onWrite(close, ec);
                          });
    }

    void onWrite(bool close, beast::error_code ec) {
        if (ec) return;
        if (close) return this->close();
        readHeader();
    }

    void close() {
        beast::get_lowest_layer(stream_).expires_after(handshakeTimeout());
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    tcp::socket::executor_type executor_;
    std::shared_ptr<ssl::context> context_;
    ConnectionSlot slot_;  // before the stream: given back after the TLS session is freed
    TlsStream stream_;
    tcp::endpoint remote_;
    std::string remoteHost_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    RouteLane lane_ = RouteLane::General;
    HttpFirstStage firstStage_;  // the route's, for a client API request
    net::steady_timer handlerTimer_;
    bool handlerPending_ = false;
    std::uint64_t requestNumber_ = 0;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool head_ = false;
};

bool isTemporaryAcceptError(const beast::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory || ec == net::error::connection_reset ||
           ec == net::error::try_again || ec == net::error::timed_out || ec == std::errc::too_many_files_open_in_system;
}

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc, std::shared_ptr<ssl::context> context, tcp::acceptor acceptor)
        : ioc_(ioc), strand_(net::make_strand(ioc)), context_(std::move(context)), acceptor_(std::move(acceptor)),
          retryTimer_(ioc), trimTimer_(ioc) {}

    void run() {
        net::post(strand_, [self = shared_from_this()] { self->accept(); });
        scheduleHeapTrim();
    }

    // Any thread: no new connection is taken from now on; open ones go on.
    void stop() {
        net::post(strand_, [self = shared_from_this()] {
            self->stopped_ = true;
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->retryTimer_.cancel();
        });
    }

private:
    void accept() {
        if (stopped_) return;
        acceptor_.async_accept(net::make_strand(ioc_),
                               net::bind_executor(strand_, beast::bind_front_handler(&Listener::onAccept,
                                                                                     shared_from_this())));
    }

    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (stopped_) return;
        if (ec) {
            if (!isTemporaryAcceptError(ec)) exitWithMessage("accept tcp: " + lowerFirst(ec.message()), 2);
            pauseAccepting(ec);
            return;
        }
        // Replies and frames go out whole: without this a reply larger than one segment
        // waits for the client's delayed ACK (about 40 ms) before its last part leaves.
        beast::error_code noDelayError;
        socket.set_option(tcp::no_delay(true), noDelayError);
        beast::error_code endpointError;
        tcp::endpoint remote = socket.remote_endpoint(endpointError);
        if (!endpointError) {
            if (auto slot = takeConnectionSlot(hostText(remote.address()))) {
                std::make_shared<HttpsSession>(std::move(socket), context_, remote, std::move(slot))->run();
            } else {
                // Refused before the TLS handshake costs anything.
                Log(DEBUG, "http: connection from", endpointText(remote), "refused: too many connections");
                beast::error_code ignored;
                socket.close(ignored);
            }
        }
        noteConnectionChurn();
        accept();
    }

    // Out of descriptors and the like: stop accepting for a while instead of retrying at
    // once (the error would come straight back, and the loop would spin). Errors that
    // follow each other within a second are one episode: its pause doubles each time, up
    // to a second, whatever accepts succeed in between, and it is logged once. New
    // clients wait in the backlog meanwhile.
    void pauseAccepting(const beast::error_code& ec) {
        constexpr auto firstPause = std::chrono::milliseconds(10), longestPause = std::chrono::milliseconds(1000);
        auto now = std::chrono::steady_clock::now();
        bool sameEpisode = now - lastAcceptError_ < std::chrono::seconds(1);
        lastAcceptError_ = now;
        retryDelay_ = sameEpisode ? std::min(retryDelay_ * 2, longestPause) : firstPause;
        if (!sameEpisode) Log(WARN, "http: accept error:", ec.message() + "; pausing new connections");
        retryTimer_.expires_after(retryDelay_);
        retryTimer_.async_wait(net::bind_executor(strand_, [self = shared_from_this()](beast::error_code) { self->accept(); }));
    }

    void scheduleHeapTrim() {
        trimTimer_.expires_after(std::chrono::milliseconds(500));
        trimTimer_.async_wait([self = shared_from_this()](beast::error_code) {
            if (heapTrimDue()) postToWorkers(trimHeap);
            self->scheduleHeapTrim();
        });
    }

    net::io_context& ioc_;
    net::strand<net::io_context::executor_type> strand_;  // the acceptor's, so stop() may come from anywhere
    bool stopped_ = false;
    std::shared_ptr<ssl::context> context_;
    tcp::acceptor acceptor_;
    net::steady_timer retryTimer_;
    std::chrono::milliseconds retryDelay_{0};
    std::chrono::steady_clock::time_point lastAcceptError_{};
    net::steady_timer trimTimer_;
};

Result<std::shared_ptr<ssl::context>> loadTlsContext(const std::string& certPath, const std::string& keyPath) {
    auto certificate = readWholeFile(certPath);
    if (!certificate) return std::unexpected(certificate.error());
    auto key = readWholeFile(keyPath);
    if (!key) return std::unexpected(key.error());

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    beast::error_code ec;
    context->use_certificate_chain(net::buffer(*certificate), ec);
    if (ec) return fail("tls: failed to load certificate " + certPath + ": " + ec.message());
    context->use_private_key(net::buffer(*key), ssl::context::pem, ec);
    if (ec) {
        if (ec.message().find("mismatch") != std::string::npos)
            return fail("tls: private key does not match public key");
        return fail("tls: failed to load private key " + keyPath + ": " + ec.message());
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
        return fail("tls: private key does not match public key");
    return context;
}

// All interfaces: IPv6 with IPv4 mapped in when the host has IPv6, IPv4 alone otherwise.
Result<tcp::acceptor> bindListener(net::io_context& ioc, unsigned short port) {
    const std::string where = "listen tcp :" + std::to_string(port) + ": ";
    beast::error_code ec;
    tcp::acceptor acceptor(ioc);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(net::ip::v6_only(false), ec);
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(net::ip::address_v6::any(), port), ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        if (ec == net::error::address_in_use || ec == net::error::access_denied)
            return fail(where + "bind: " + lowerFirst(ec.message()));
        beast::error_code ignored;
        acceptor.close(ignored);
    }
    acceptor.open(tcp::v4(), ec);
    if (ec) return fail(where + "socket: " + lowerFirst(ec.message()));
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), port), ec);
    if (ec) return fail(where + "bind: " + lowerFirst(ec.message()));
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(where + "listen: " + lowerFirst(ec.message()));
    return acceptor;
}

}  // namespace

void setWebSocketHandler(WebSocketHandler handler) { storedWebSocketHandler().set(std::move(handler)); }

WebSocketHandler webSocketHandler() { return storedWebSocketHandler().get(); }

std::string endpointText(const tcp::endpoint& endpoint) {
    tcp::endpoint plain = unmapped(endpoint);
    std::string port = std::to_string(plain.port());
    if (plain.address().is_v6()) return "[" + plain.address().to_string() + "]:" + port;
    return plain.address().to_string() + ":" + port;
}

HttpLimits httpLimitsFrom(const Settings& s) {
    HttpLimits limits;
    limits.handshake = std::chrono::milliseconds(s.httpHandshakeTimeoutMs);
    limits.header = std::chrono::milliseconds(s.httpHeaderTimeoutMs);
    limits.body = std::chrono::milliseconds(s.httpBodyTimeoutMs);
    limits.handler = std::chrono::milliseconds(s.httpHandlerTimeoutMs);
    limits.write = std::chrono::milliseconds(s.httpWriteTimeoutMs);
    limits.maxConnections = s.maxConnections;
    limits.maxConnectionsPerAddress = s.maxConnectionsPerAddress;
    limits.maxHttpConnectionsPerAddress = s.maxHttpConnectionsPerAddress;
    return limits;
}

void setHttpLimits(const HttpLimits& limits) { limitsInForce().store(limits); }

HttpLimits httpLimits() {
    LimitsInForce& in = limitsInForce();
    HttpLimits limits;
    limits.handshake = handshakeTimeout();
    limits.header = headerTimeout();
    limits.body = bodyTimeout();
    limits.handler = handlerTimeout();
    limits.write = writeTimeout();
    limits.maxConnections = in.maxConnections.load();
    limits.maxConnectionsPerAddress = in.maxConnectionsPerAddress.load();
    limits.maxHttpConnectionsPerAddress = in.maxHttpConnectionsPerAddress.load();
    return limits;
}

unsigned short httpsListeningPort() { return listeningPort.load(); }

void postToIoThreads(std::function<void()> job) {
    Runtime& rt = runtime();
    startIoThreads(rt);
    net::post(rt.ioc, std::move(job));
}

int ioThreadCount() { return ioThreads; }

net::io_context& ioThreadsContext() {
    Runtime& rt = runtime();
    startIoThreads(rt);
    return rt.ioc;
}

void stopAcceptingConnections() {
    if (auto stop = runningListener().get()) stop();
}

Result<> startWSServerTLS() {
    Log(DEBUG, "startWSServerTLS: starting the HTTPS server");
    setupRoutes();
    HttpLimits limits = httpLimitsFrom(settings());
    // Slots must run out before descriptors do: then an extra connection is refused at
    // once, instead of accept failing while the backlog fills.
    auto fit = fitDescriptorLimit(limits.maxConnections, descriptorsBesideConnections + settings().dbMaxConnections,
                                  settings().maxConnectionsGiven, fewestConnections);
    if (!fit) return std::unexpected(fit.error());
    if (fit->lowered)
        Log(WARN, "startWSServerTLS: the descriptor limit of", fit->limit, "leaves room for", fit->maxConnections,
            "connections, not", limits.maxConnections);
    limits.maxConnections = fit->maxConnections;
    setHttpLimits(limits);
    std::string certDir = configValue(configkey::certDir);
    std::string certPath = certDir + "/certificate.pem";
    std::string keyPath = certDir + "/webserver.key";
    auto context = loadTlsContext(certPath, keyPath);
    if (!context) return std::unexpected(context.error());

    Runtime& rt = runtime();
    auto acceptor = bindListener(rt.ioc, static_cast<unsigned short>(settings().httpsPort));
    if (!acceptor) return std::unexpected(acceptor.error());
    unsigned short port = acceptor->local_endpoint().port();
    listeningPort = port;
    auto listener = std::make_shared<Listener>(rt.ioc, std::move(*context), std::move(*acceptor));
    runningListener().set([listener] { listener->stop(); });
    listener->run();
    startIoThreads(rt);
    Log(DEBUG, "startWSServerTLS: serving HTTPS on port", port);
    return {};
}
