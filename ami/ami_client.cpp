// AMI client on Boost.Asio: I/O on one thread, waits on the callers' threads, events
// and notices on a dispatch thread.
#include "ami/ami_client.h"

#include "core/log.h"
#include "core/metrics.h"
#include "core/settings.h"

#include <boost/asio.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view greetingMark = "Asterisk Call Manager";

// A line break in a name or value would let the text start headers or actions of its
// own, so such an action is refused rather than sent.
bool safeHeaderText(std::string_view text) {
    return text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos;
}

// Handlers of outstanding socket operations hold a shared_ptr to this, so a replaced connection
// stays alive until its last handler has run. The parser, buffer and write queue belong to the I/O
// thread and need no lock.
struct Connection {
    explicit Connection(asio::io_context& io, uint64_t gen) : socket(io), resolver(io), generation(gen) {}
    tcp::socket socket;
    tcp::resolver resolver;
    uint64_t generation;
    AmiParser parser;
    std::array<char, 64 * 1024> buffer{};
    std::deque<std::string> writes;
    bool writing = false;
    bool ready = false;  // greeting checked (guarded by the client mutex)
    bool down = false;   // failed or closed (guarded by the client mutex)
    std::promise<Result<void>> greetingPromise;
    bool greetingSettled = false;  // I/O thread only
};

// One waiting action, guarded by the client mutex. The map and the caller in sendAction() share
// it: the I/O thread can take it out of the map when it is done, while the caller still reads the
// result from its own pointer.
struct Pending {
    uint64_t generation = 0;
    AmiListMode mode = AmiListMode::Collect;
    bool gotResponse = false;
    bool listStarted = false;
    bool listComplete = false;
    bool done = false;
    std::optional<Error> error;
    AmiReply reply;
    std::condition_variable cv;
};

// Either an event or a notice is set, not both. The generation tells the dispatch thread which
// connection a notice came from.
struct DispatchItem {
    std::optional<AmiEvent> event;
    std::optional<AmiNotice> notice;
    uint64_t generation = 0;
};

}  // namespace

bool amiTimedOut(const Error& error) { return error.kind == ErrorKind::TimedOut; }

struct AmiClient::Impl {
    asio::io_context io;
    // Without this guard io.run() would return as soon as no operation is outstanding, and the I/O
    // thread would end before the first connect().
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread ioThread;

    // Guards the connection pointer and its flags, the generation, the pending map, the address,
    // the greeting and the credentials. It isn't held while dispatchMutex is taken or the other
    // way round, so the two locks need no order.
    mutable std::mutex mutex;
    std::shared_ptr<Connection> conn;
    // Raised both when a connection is closed and when one is made. The first connect() closes
    // nothing but moves it from 0 to 1, and the new connection gets 2; the next one gets 4.
    // Anything stamped with a lower number is thereby known to be stale.
    uint64_t generation = 0;
    uint64_t nextActionId = 0;
    std::map<std::string, std::shared_ptr<Pending>> pending;
    std::string address;
    std::string greeting;
    std::optional<std::pair<std::string, std::string>> credentials;

    std::mutex dispatchMutex;
    std::condition_variable dispatchCv;
    std::deque<DispatchItem> dispatchQueue;
    bool stopping = false;
    std::function<void(const AmiEvent&)> eventHandler;
    std::function<void(const AmiNotice&)> noticeHandler;
    std::thread dispatchThread;

    Impl() { ioThread = std::thread([this] { io.run(); }); }

    // The dispatch thread keeps its Impl alive: a handler may drop the last reference
    // to the client (and so destroy it) while it runs on that very thread.
    static void startDispatch(const std::shared_ptr<Impl>& self) {
        self->dispatchThread = std::thread([self] { self->dispatchLoop(); });
    }

    // The order matters: closing the connection first wakes callers waiting for replies, then the
    // dispatch thread is stopped while the I/O thread still runs, so a handler busy with the
    // client can finish. The I/O thread goes last.
    void shutdown() {
        closeConnection("AMI client closed");
        {
            std::lock_guard lock(dispatchMutex);
            stopping = true;
        }
        dispatchCv.notify_all();
        if (dispatchThread.joinable()) {
            // A thread can't join itself, so when this runs on the dispatch thread it is detached
            // and ends by itself once its loop sees the stopping flag.
            if (dispatchThread.get_id() == std::this_thread::get_id()) dispatchThread.detach();
            else dispatchThread.join();
        }
        work.reset();
        io.stop();
        if (ioThread.joinable()) ioThread.join();
    }

    // ---- dispatch thread

    void enqueue(DispatchItem item) {
        {
            std::lock_guard lock(dispatchMutex);
            dispatchQueue.push_back(std::move(item));
        }
        dispatchCv.notify_one();
    }

    void dispatchLoop() {
        while (true) {
            DispatchItem item;
            std::function<void(const AmiEvent&)> onEvent;
            std::function<void(const AmiNotice&)> onNotice;
            {
                std::unique_lock lock(dispatchMutex);
                dispatchCv.wait(lock, [&] { return stopping || !dispatchQueue.empty(); });
                // Stopping is tested before the queue is read, so items still queued at shutdown
                // are dropped.
                if (stopping) return;
                item = std::move(dispatchQueue.front());
                dispatchQueue.pop_front();
                // The handlers are copied under the lock and called without it. A handler can
                // therefore replace itself or send actions without a deadlock, but one that has
                // just been replaced may still finish a call already under way.
                onEvent = eventHandler;
                onNotice = noticeHandler;
            }
            // Events are delivered whatever connection they came from; the generation check below
            // applies to notices alone.
            if (item.event) {
                if (onEvent) onEvent(*item.event);
            } else if (item.notice) {
                // A notice about a connection that has since been replaced is old news.
                bool current;
                {
                    std::lock_guard lock(mutex);
                    current = item.generation == generation;
                }
                if (current && onNotice) onNotice(*item.notice);
            }
        }
    }

    // ---- I/O thread

    void startRead(const std::shared_ptr<Connection>& c) {
        // The next read is started only at the end of this handler, so one read at a time uses the
        // buffer and the parser sees the bytes in order.
        c->socket.async_read_some(asio::buffer(c->buffer), [this, c](boost::system::error_code ec, size_t n) {
            if (ec) {
                connectionFailed(c, ec == asio::error::eof ? "AMI connection closed by the PBX"
                                                           : "AMI connection failed: " + ec.message());
                return;
            }
            auto fed = c->parser.feed(std::string_view(c->buffer.data(), n));
            // One chunk can hold the greeting and the first messages, so the greeting is settled
            // before messages are routed.
            if (!c->greetingSettled && c->parser.greeting()) settleGreeting(c);
            while (auto message = c->parser.next()) route(c, std::move(*message));
            // Tested after routing, so messages completed ahead of the framing error still reach
            // their callers. A connection that was ready then yields two notices: the Error here
            // and the NetworkFailure from connectionFailed().
            if (!fed) {
                enqueue({std::nullopt, AmiNotice{AmiNoticeKind::Error, fed.error().message}, c->generation});
                connectionFailed(c, "AMI stream broken: " + fed.error().message);
                return;
            }
            startRead(c);
        });
    }

    // The flag lets the promise be set just once, since a second set_value() would throw. With a
    // wrong greeting the connection doesn't become ready, and connect() closes it when it receives
    // the failure.
    void settleGreeting(const std::shared_ptr<Connection>& c) {
        c->greetingSettled = true;
        std::string line = *c->parser.greeting();
        if (line.find(greetingMark) == std::string::npos) {
            c->greetingPromise.set_value(fail("Unexpected AMI greeting: " + line));
            return;
        }
        {
            std::lock_guard lock(mutex);
            c->ready = true;
            greeting = line;
        }
        // Set after ready, so a caller returning from connect() can send at once without being
        // told that it isn't connected.
        c->greetingPromise.set_value({});
    }

    void route(const std::shared_ptr<Connection>& c, AmiMessage message) {
        // Read before the message is moved from; the trace at the end still needs it.
        std::string id = message.actionId();
        {
            std::lock_guard lock(mutex);
            auto it = id.empty() ? pending.end() : pending.find(id);
            // A message is matched by ActionID and by generation, so bytes still arriving on a
            // replaced connection can't complete an action of the new one.
            if (it != pending.end() && it->second->generation == c->generation) {
                Pending& p = *it->second;
                bool taken = false;
                if (message.isResponse() && !p.gotResponse) {
                    p.gotResponse = true;
                    // In ReplyOnly mode this stays false, so the action is done at its response
                    // and the list items find no pending entry and go to the event handler.
                    p.listStarted = p.mode == AmiListMode::Collect &&
                                    equalsIgnoreCase(message.value("EventList"), "start");
                    p.reply.response = std::move(message);
                    taken = true;
                } else if (message.isEvent() && p.mode == AmiListMode::Collect) {
                    // The end of a list is recognised by the EventList header or by an event name
                    // that ends in "Complete", such as "PeerlistComplete".
                    if (equalsIgnoreCase(message.value("EventList"), "Complete") ||
                        message.eventName().ends_with("Complete"))
                        p.listComplete = true;
                    p.reply.events.push_back(std::move(message));
                    taken = true;
                }
                if (taken) {
                    // A plain reply is done at its response. For a list of three items the caller
                    // is woken after the response, the three items and the closing event, with
                    // four events collected.
                    if (p.gotResponse && (!p.listStarted || p.listComplete)) {
                        p.done = true;
                        p.cv.notify_all();
                        // Once the entry is gone, later messages with this ActionID take the path
                        // of unclaimed ones below.
                        pending.erase(it);
                    }
                    return;
                }
            }
        }
        if (message.isEvent()) {
            AmiEvent event;
            event.name = message.eventName();
            event.privilege = message.value("Privilege");
            event.headers = eventHeaderTable(message);
            event.message = std::move(message);
            enqueue({std::move(event), std::nullopt, c->generation});
        } else {
            // The reply to a posted action, or one that came after its caller gave up.
            Log(DEBUG, "AMI reply without a waiting caller, ActionID", id.empty() ? "(none)" : id);
        }
    }

    // Runs on the I/O thread and may be called more than once for a connection, for instance by a
    // failed write and then by the cancelled read. The down flag makes the first call count: it
    // alone fails the pending actions and may send a notice.
    void connectionFailed(const std::shared_ptr<Connection>& c, const std::string& text) {
        if (!c->greetingSettled) {
            c->greetingSettled = true;
            c->greetingPromise.set_value(fail(text));
        }
        bool notify = false;
        {
            std::lock_guard lock(mutex);
            if (!c->down) {
                c->down = true;
                // No notice is sent for a failure before the greeting was accepted, because
                // connect() returns that error itself, nor for a connection that has been
                // replaced.
                notify = c->ready && c->generation == generation;
                failPendingLocked(c->generation, text);
            }
        }
        boost::system::error_code ignored;
        c->socket.close(ignored);
        if (notify) {
            // Traced once, by the notice handler that acts on it.
            enqueue({std::nullopt, AmiNotice{AmiNoticeKind::NetworkFailure, text}, c->generation});
        }
    }

    // Must run on the I/O thread. A second async_write started before the first completes could
    // mix the bytes of two actions on the wire, so further actions wait in the queue.
    void write(const std::shared_ptr<Connection>& c, std::string bytes) {
        c->writes.push_back(std::move(bytes));
        if (!c->writing) writeNext(c);
    }

    void writeNext(const std::shared_ptr<Connection>& c) {
        if (c->writes.empty()) {
            c->writing = false;
            return;
        }
        c->writing = true;
        // The buffer only points into the front string, which therefore stays in the deque until
        // the write completes. Appending to a deque leaves references to its elements valid.
        asio::async_write(c->socket, asio::buffer(c->writes.front()),
                          [this, c](boost::system::error_code ec, size_t) {
                              if (ec) {
                                  c->writing = false;
                                  c->writes.clear();
                                  connectionFailed(c, "AMI write failed: " + ec.message());
                                  return;
                              }
                              c->writes.pop_front();
                              writeNext(c);
                          });
    }

    // ---- callers' threads

    void failPendingLocked(uint64_t gen, const std::string& text) {
        // The caller must hold the client mutex. Each waiter finds the error set when it wakes,
        // and other generations are left alone.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second->generation == gen) {
                it->second->error = Error{text};
                it->second->done = true;
                it->second->cv.notify_all();
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Marks the connection down before its socket is closed, so the aborted read that follows is
    // not reported as a network failure.
    void closeConnection(const std::string& text) {
        std::shared_ptr<Connection> old;
        {
            std::lock_guard lock(mutex);
            old = std::move(conn);
            ++generation;  // notices of the old connection are stale from now on
            if (old) {
                old->down = true;
                failPendingLocked(old->generation, text);
            }
        }
        // Socket and resolver aren't thread-safe, so they are touched on the I/O thread. The
        // captured pointer keeps the connection alive until then.
        if (old) asio::post(io, [old] {
            boost::system::error_code ignored;
            old->resolver.cancel();
            old->socket.close(ignored);
        });
    }

    std::chrono::milliseconds defaultTimeout() const {
        return std::chrono::milliseconds(settings().amiTimeoutMs > 0 ? settings().amiTimeoutMs : 10000);
    }

    Result<void> connect(std::string addr) {
        if (addr.empty()) addr = settings().amiAddr;
        // The last colon splits host from port, so an IPv6 address needs brackets: "[::1]:5038"
        // splits at index 5 into "[::1]" and "5038", and the brackets are then removed. "pbx:" and
        // ":5038" are refused.
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size())
            return fail("AMI address is not host:port: " + addr);
        std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

        // Actions pending on the earlier connection fail here with this text instead of running
        // into their time limits.
        closeConnection("AMI connection replaced");
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(mutex);
            c = std::make_shared<Connection>(io, ++generation);
            conn = c;
            address = addr;
            greeting.clear();
        }
        auto settled = c->greetingPromise.get_future();
        asio::post(io, [this, c, host, port] {
            c->resolver.async_resolve(host, port, [this, c](boost::system::error_code ec, tcp::resolver::results_type found) {
                if (ec) {
                    connectionFailed(c, "AMI address not resolved: " + ec.message());
                    return;
                }
                asio::async_connect(c->socket, found, [this, c](boost::system::error_code ec2, const tcp::endpoint&) {
                    if (ec2) {
                        connectionFailed(c, "AMI connect failed: " + ec2.message());
                        return;
                    }
                    // Actions are small and each waits for its reply: send them at once.
                    boost::system::error_code noDelayError;
                    c->socket.set_option(tcp::no_delay(true), noDelayError);
                    startRead(c);
                });
            });
        });
        // One time limit covers name resolution, the TCP connect and the greeting together. The
        // caller blocks here while the I/O thread does the work.
        if (settled.wait_for(defaultTimeout()) != std::future_status::ready) {
            closeConnection("AMI connect timed out");
            return fail(ErrorKind::TimedOut, "AMI connect to " + addr + " timed out");
        }
        auto result = settled.get();
        if (!result) {
            std::lock_guard lock(mutex);
            // Another thread may have replaced the connection in the meantime; its newer one must
            // not be dropped.
            if (conn == c) {
                conn.reset();
                ++generation;
            }
            c->down = true;
            asio::post(io, [c] {
                boost::system::error_code ignored;
                c->socket.close(ignored);
            });
            return std::unexpected(result.error());
        }
        Log(DEBUG, "AMI connected to", addr);
        return {};
    }

    // Checks, registers and queues an action. The returned Pending is null when the caller doesn't
    // wait. Success means that the bytes were handed to the I/O thread, not that they were
    // written.
    Result<std::pair<std::string, std::shared_ptr<Pending>>> send(std::string_view action, const AmiHeaders& headers,
                                                                  AmiListMode mode, bool wait) {
        if (action.empty() || !safeHeaderText(action)) return fail(ErrorKind::Refused, "AMI action name is not valid");
        for (const auto& [name, value] : headers)
            if (name.empty() || name.find(':') != std::string::npos || !safeHeaderText(name) || !safeHeaderText(value))
                return fail(ErrorKind::Refused,
                            "AMI header of " + std::string(action) + " contains a line break or a bad name");

        std::shared_ptr<Connection> c;
        std::string id;
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lock(mutex);
            if (!conn || !conn->ready || conn->down) return fail("AMI not connected");
            c = conn;
            // The counter runs on across reconnects, giving "td-1", "td-2" and so on, so a new
            // connection doesn't reuse an ActionID of an old one.
            id = "td-" + std::to_string(++nextActionId);
            if (wait) {
                p = std::make_shared<Pending>();
                p->generation = c->generation;
                p->mode = mode;
                // Registered before the bytes are posted; otherwise a fast reply could arrive with
                // no entry to match and the caller would wait until the time limit.
                pending[id] = p;
            }
        }
        AmiMessage message;
        message.add("Action", std::string(action));
        message.add("ActionID", id);
        // A caller's own Action or ActionID is left out, as a second ActionID could break the
        // matching of the reply.
        for (const auto& [name, value] : headers)
            if (!equalsIgnoreCase(name, "ActionID") && !equalsIgnoreCase(name, "Action")) message.add(name, value);
        // Only the action's name: header values may carry secrets.
        Log(DEBUG, "AMI action", action, "ActionID", id);
        asio::post(io, [this, c, bytes = message.serialize()]() mutable { write(c, std::move(bytes)); });
        return std::pair{id, p};
    }

    // Blocks the calling thread. It also works from a handler on the dispatch thread, because
    // replies are routed on the I/O thread, though no further events are delivered meanwhile.
    Result<AmiReply> sendAction(std::string_view action, const AmiHeaders& headers, AmiActionOptions options) {
        auto sent = send(action, headers, options.list, true);
        if (!sent) return std::unexpected(sent.error());
        auto& [id, p] = *sent;
        auto timeout = options.timeout.count() > 0 ? options.timeout : defaultTimeout();
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a reply that came in before the lock was
        // taken isn't missed.
        if (!p->cv.wait_for(lock, timeout, [&] { return p->done; })) {
            // Without this the entry would stay in the map; a late reply is now just traced.
            pending.erase(id);
            return fail(ErrorKind::TimedOut, "AMI " + std::string(action) + " timed out");
        }
        if (p->error) return std::unexpected(*p->error);
        return std::move(p->reply);
    }
};

AmiClient::AmiClient() : impl_(std::make_shared<Impl>()) { Impl::startDispatch(impl_); }

AmiClient::~AmiClient() { impl_->shutdown(); }

void AmiClient::setEventHandler(std::function<void(const AmiEvent&)> handler) {
    std::lock_guard lock(impl_->dispatchMutex);
    impl_->eventHandler = std::move(handler);
}

void AmiClient::setNoticeHandler(std::function<void(const AmiNotice&)> handler) {
    std::lock_guard lock(impl_->dispatchMutex);
    impl_->noticeHandler = std::move(handler);
}

Result<void> AmiClient::connect(std::string address) { return impl_->connect(std::move(address)); }

// Calls the inner sendAction() and counts the action itself, so it isn't counted twice.
Result<AmiReply> AmiClient::login(const std::string& username, const std::string& secret) {
    auto reply = impl_->sendAction("Login", {{"Username", username}, {"Secret", secret}}, {});
    countAmiAction("Login", reply && !equalsIgnoreCase(reply->response.value("Response"), "Error"));
    if (!reply) return reply;
    if (equalsIgnoreCase(reply->response.value("Response"), "Error")) {
        std::string message = reply->response.value("Message");
        return fail(ErrorKind::Refused, message.empty() ? "AMI login refused" : message);
    }
    // Reached only after an accepted login, so a refused attempt leaves the earlier credentials in
    // place for reconnect().
    std::lock_guard lock(impl_->mutex);
    impl_->credentials = std::pair{username, secret};
    return reply;
}

// A "Response: Error" from the PBX is counted as a failure but still returned as a reply, so
// callers must look at its content.
Result<AmiReply> AmiClient::sendAction(std::string_view action, const AmiHeaders& headers, AmiActionOptions options) {
    auto reply = impl_->sendAction(action, headers, options);
    countAmiAction(action, reply && !equalsIgnoreCase(reply->response.value("Response"), "Error"));
    return reply;
}

Result<void> AmiClient::postAction(std::string_view action, const AmiHeaders& headers) {
    auto sent = impl_->send(action, headers, AmiListMode::ReplyOnly, false);
    // Counts whether the action could be queued; the PBX's verdict is not known here.
    countAmiAction(action, sent.has_value());
    if (!sent) return std::unexpected(sent.error());
    return {};
}

Result<void> AmiClient::reconnect() {
    std::string addr;
    std::optional<std::pair<std::string, std::string>> creds;
    {
        // Copied out under the lock, which must be released before connect() and login() take the
        // same mutex.
        std::lock_guard lock(impl_->mutex);
        addr = impl_->address;
        creds = impl_->credentials;
    }
    if (addr.empty()) return fail("AMI client was never connected");
    if (auto connected = impl_->connect(addr); !connected) return connected;
    if (creds) {
        // If the login fails, the error is returned but the new connection stays open. A client
        // that never logged in is only connected.
        auto reply = login(creds->first, creds->second);
        if (!reply) return std::unexpected(reply.error());
    }
    return {};
}

// Address and credentials are kept, so reconnect() still works afterwards.
void AmiClient::close() { impl_->closeConnection("AMI connection closed"); }

bool AmiClient::connected() const {
    std::lock_guard lock(impl_->mutex);
    // True once the greeting has been accepted; it says nothing about a login.
    return impl_->conn && impl_->conn->ready && !impl_->conn->down;
}

std::string AmiClient::greeting() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->greeting;
}

std::string AmiClient::address() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->address;
}
