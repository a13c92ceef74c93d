// The database pool: connections made on demand and shared by every thread, each
// with its own cache of server-side prepared statements. A connection the server
// dropped is thrown away with its statements and the statement goes to another one.
//
// Every connection has connect, read and write time limits, so a server that stops
// answering costs a caller at most those limits; a statement that runs out of time
// fails and its connection is closed, since the client library leaves it mid-reply.
// The number of connections is capped: callers beyond the cap wait a bounded time.
//
// A statement run for a request (core/deadline.h) keeps to the request's deadline: it
// is refused once the deadline has passed, a wait for a connection ends at it, and the
// server is told to stop the statement at it (within boundStep) when it is nearer than
// the read limit.
#include "store/db.h"

#include "core/deadline.h"
#include "core/log.h"
#include "core/metrics.h"
#include "store/directory_changes.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

// Enough for the statements of the whole system; a caller building texts on the fly
// must not make a connection hold prepared statements without bound.
constexpr size_t statementCacheLimit = 256;
// First buffer per result column; longer values are fetched again at full length.
constexpr unsigned long initialColumnBuffer = 256;
// The server stops a request's statement at most this long after the request's
// deadline: a connection's bound is set in these steps and kept while it is within one
// step of the time left, so that the statements of a request share one setting.
constexpr std::chrono::milliseconds boundStep{100};

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Errors after which the connection is of no further use.
bool isConnectionLost(unsigned int code) {
    switch (code) {
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case CR_COMMANDS_OUT_OF_SYNC:
        case ER_CONNECTION_KILLED:
        case ER_SERVER_SHUTDOWN:
        case 4031:  // the server closed an idle connection (client interaction timeout)
            return true;
        default:
            return false;
    }
}

// Errors raised by the client library itself rather than by the server (2000-2999 and
// the library's own 5000-5999).
bool isClientError(unsigned int code) {
    return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= 5000 && code <= 5999);
}

struct Failure {
    std::string message;
    ErrorKind kind = ErrorKind::Failed;
    bool connectionLost = false;
    // The statement reached the server, so it may have run before the connection went.
    bool sent = false;
    // The client library failed part-way through an exchange: what is left unread on
    // the connection is unknown, so it is closed rather than used again.
    bool unusable = false;
};

Failure statementFailure(MYSQL_STMT* stmt, bool sent) {
    unsigned int code = mysql_stmt_errno(stmt);
    std::string message = mysql_stmt_error(stmt);
    // The client library leaves an error that arrives while rows are read (the server
    // stopping the statement, a row it cannot produce) on the connection.
    if (code == 0 && stmt->mysql) {
        code = mysql_errno(stmt->mysql);
        message = mysql_error(stmt->mysql);
    }
    bool lost = isConnectionLost(code);
    return Failure{std::move(message), code == ER_STATEMENT_TIMEOUT ? ErrorKind::TimedOut : ErrorKind::Failed, lost,
                   sent, lost || (sent && isClientError(code))};
}

Failure deadlineFailure(std::string_view what) {
    return Failure{"the request's time limit passed " + std::string(what), ErrorKind::TimedOut};
}

bool passed(const std::optional<DeadlineClock::time_point>& deadline) {
    return deadline && DeadlineClock::now() >= *deadline;
}

void releaseSlot();

struct StatementCloser {
    void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using StatementHandle = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// One server connection and the statements prepared on it. Used by one thread at a time.
class Connection {
public:
    static std::expected<std::unique_ptr<Connection>, Failure> open(const DbConnectionSettings& settings,
                                                                    uint64_t generation) {
        MYSQL* mysql = mysql_init(nullptr);
        if (!mysql) return std::unexpected(Failure{"out of memory for a database connection"});
        mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // The library takes whole seconds; zero would mean no limit, so at least one.
        auto seconds = [](std::chrono::seconds limit) {
            return static_cast<unsigned int>(std::max<long long>(1, limit.count()));
        };
        unsigned int connectLimit = seconds(settings.connectTimeout);
        unsigned int ioLimit = seconds(settings.ioTimeout);
        mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectLimit);
        mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &ioLimit);
        mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &ioLimit);
        if (!mysql_real_connect(mysql, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                                settings.database.empty() ? nullptr : settings.database.c_str(),
                                static_cast<unsigned int>(settings.port), nullptr, 0)) {
            Failure failure{mysql_error(mysql)};
            mysql_close(mysql);
            return std::unexpected(std::move(failure));
        }
        return std::unique_ptr<Connection>(new Connection(mysql, generation, settings.ioTimeout));
    }

    ~Connection() {
        // Statements belong to the connection and are closed before it.
        statements_.clear();
        order_.clear();
        mysql_close(mysql_);
        releaseSlot();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    MYSQL* handle() const { return mysql_; }
    uint64_t generation() const { return generation_; }
    std::chrono::seconds ioTimeout() const { return ioTimeout_; }

    // An idle connection never has anything to read; readable means the server closed it
    // (a kill, a restart, a timeout) or sent an error before closing.
    bool stillOpen() const {
        pollfd poller{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
        return poll(&poller, 1, 0) == 0;
    }

    std::expected<MYSQL_STMT*, Failure> prepared(const std::string& sql) {
        if (auto found = statements_.find(sql); found != statements_.end()) {
            order_.splice(order_.end(), order_, found->second.position);
            return found->second.stmt.get();
        }
        StatementHandle stmt(mysql_stmt_init(mysql_));
        if (!stmt)
            return std::unexpected(
                Failure{mysql_error(mysql_), ErrorKind::Failed, isConnectionLost(mysql_errno(mysql_))});
        if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0)
            return std::unexpected(statementFailure(stmt.get(), false));
        if (statements_.size() >= statementCacheLimit) {
            statements_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(sql);
        MYSQL_STMT* raw = stmt.get();
        statements_.emplace(sql, Cached{std::move(stmt), std::prev(order_.end())});
        return raw;
    }

    // Has the server stop this connection's statements once `left` has passed (within
    // boundStep after it), or lifts that bound (nothing). The session keeps the bound, so
    // it is only set again when the one it has would stop a statement too early, or
    // more than a step late.
    std::expected<void, Failure> bindStatementTime(std::optional<std::chrono::milliseconds> left) {
        if (left && bound_ && *bound_ >= *left && *bound_ < *left + boundStep) return {};
        if (!left && !bound_) return {};
        std::optional<std::chrono::milliseconds> wanted;
        if (left) wanted = (*left + boundStep - std::chrono::milliseconds(1)) / boundStep * boundStep;
        char text[64];
        if (wanted)
            std::snprintf(text, sizeof text, "SET SESSION max_statement_time = %lld.%03lld",
                          static_cast<long long>(wanted->count() / 1000),
                          static_cast<long long>(wanted->count() % 1000));
        else
            std::snprintf(text, sizeof text, "SET SESSION max_statement_time = DEFAULT");
        if (mysql_real_query(mysql_, text, std::strlen(text)) != 0) {
            // The session's bound is unknown now: the connection is not used again.
            return std::unexpected(
                Failure{mysql_error(mysql_), ErrorKind::Failed, isConnectionLost(mysql_errno(mysql_)), false, true});
        }
        bound_ = wanted;
        return {};
    }

    // Drops a statement that is in an unknown state.
    void forget(const std::string& sql) {
        if (auto found = statements_.find(sql); found != statements_.end()) {
            order_.erase(found->second.position);
            statements_.erase(found);
        }
    }

private:
    Connection(MYSQL* mysql, uint64_t generation, std::chrono::seconds ioTimeout)
        : mysql_(mysql), generation_(generation), ioTimeout_(ioTimeout) {}

    struct Cached {
        StatementHandle stmt;
        std::list<std::string>::iterator position;
    };
    MYSQL* mysql_;
    uint64_t generation_;
    std::chrono::seconds ioTimeout_;
    // The session's max_statement_time as this connection set it; nothing: the server's default.
    std::optional<std::chrono::milliseconds> bound_;
    std::unordered_map<std::string, Cached> statements_;
    std::list<std::string> order_;  // least recently used first
};

struct Pool {
    std::mutex mutex;
    // Signalled when a connection goes back to `idle`, when one is closed (a slot comes
    // free) and when the pool is opened or closed.
    std::condition_variable changed;
    bool open = false;
    DbConnectionSettings settings;
    // Bumped when the pool is reopened or closed: connections of an older generation
    // are closed instead of being kept.
    uint64_t generation = 0;
    std::vector<std::unique_ptr<Connection>> idle;
    // Connections that exist or are being made, idle or in use, of any generation.
    size_t live = 0;
};

Pool& pool() {
    // Never destroyed: connections may still be returned while the process exits.
    static Pool* instance = new Pool;
    return *instance;
}

// A connection was closed or could not be made. Never called with the pool's lock held:
// connections are only destroyed outside it.
void releaseSlot() {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        --p.live;
    }
    p.changed.notify_one();
}

// A connection taken from the pool; goes back on destruction unless dropped.
class Lease {
public:
    explicit Lease(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (!connection_) return;
        Pool& p = pool();
        std::unique_lock lock(p.mutex);
        if (p.open && connection_->generation() == p.generation) {
            p.idle.push_back(std::move(connection_));
            lock.unlock();
            p.changed.notify_one();
            return;
        }
        lock.unlock();
        connection_.reset();
    }
    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }
    void drop() { connection_.reset(); }

private:
    std::unique_ptr<Connection> connection_;
};

std::expected<Lease, Failure> takeConnection(std::optional<DeadlineClock::time_point> requestDeadline) {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    const auto poolDeadline = std::chrono::steady_clock::now() + p.settings.poolWait;
    const auto deadline = requestDeadline ? std::min(poolDeadline, *requestDeadline) : poolDeadline;
    for (;;) {
        if (!p.open) return std::unexpected(Failure{"the database pool is not open"});
        if (passed(requestDeadline)) return std::unexpected(deadlineFailure("while waiting for a database connection"));
        if (!p.idle.empty()) {
            // Most recently used first: it is the likeliest to be alive and warm.
            std::unique_ptr<Connection> connection = std::move(p.idle.back());
            p.idle.pop_back();
            lock.unlock();
            if (connection->stillOpen()) return Lease(std::move(connection));
            Log(DEBUG, "Database connection closed by the server; opening another");
            connection.reset();
            lock.lock();
            continue;
        }
        if (p.live < std::max<size_t>(1, p.settings.maxConnections)) {
            ++p.live;  // the slot is taken before connecting, so the cap holds meanwhile
            DbConnectionSettings settings = p.settings;
            uint64_t generation = p.generation;
            lock.unlock();
            auto made = Connection::open(settings, generation);
            if (!made) {
                releaseSlot();
                return std::unexpected(made.error());
            }
            return Lease(std::move(*made));
        }
        if (p.changed.wait_until(lock, deadline) == std::cv_status::timeout && p.idle.empty() &&
            p.live >= std::max<size_t>(1, p.settings.maxConnections) && p.open) {
            if (passed(requestDeadline))
                return std::unexpected(deadlineFailure("while waiting for a database connection"));
            return std::unexpected(Failure{"no database connection came free within " +
                                               std::to_string(p.settings.poolWait.count()) + " ms (all " +
                                               std::to_string(p.live) + " in use)",
                                           ErrorKind::TimedOut});
        }
    }
}

struct Outcome {
    DbRows rows;
    uint64_t affected = 0;
};

// The bound parameters with the storage their binds point into.
struct BoundParams {
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> integers;
    std::vector<double> doubles;
    std::vector<unsigned long> lengths;

    explicit BoundParams(const DbParams& params)
        : binds(params.size()), integers(params.size()), doubles(params.size()), lengths(params.size()) {
        for (size_t i = 0; i < params.size(); ++i) {
            MYSQL_BIND& bind = binds[i];
            bind = MYSQL_BIND{};
            std::visit(
                [&](const auto& value) {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>) {
                        bind.buffer_type = MYSQL_TYPE_NULL;
                    } else if constexpr (std::is_same_v<T, long long>) {
                        integers[i] = value;
                        bind.buffer_type = MYSQL_TYPE_LONGLONG;
                        bind.buffer = &integers[i];
                    } else if constexpr (std::is_same_v<T, double>) {
                        doubles[i] = value;
                        bind.buffer_type = MYSQL_TYPE_DOUBLE;
                        bind.buffer = &doubles[i];
                    } else {
                        lengths[i] = static_cast<unsigned long>(value.size());
                        bind.buffer_type = MYSQL_TYPE_STRING;
                        bind.buffer = const_cast<char*>(value.data());
                        bind.buffer_length = lengths[i];
                        bind.length = &lengths[i];
                    }
                },
                params[i]);
        }
    }
};

std::expected<DbRows, Failure> fetchRows(MYSQL_STMT* stmt, unsigned int columns) {
    std::vector<std::string> buffers(columns, std::string(initialColumnBuffer, '\0'));
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns), errors(columns);
    std::vector<MYSQL_BIND> binds(columns);
    for (unsigned int i = 0; i < columns; ++i) {
        binds[i] = MYSQL_BIND{};
        // Every type is delivered as text; date-times as YYYY-MM-DD HH:MM:SS.
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = buffers[i].data();
        binds[i].buffer_length = initialColumnBuffer;
        binds[i].length = &lengths[i];
        binds[i].is_null = &nulls[i];
        binds[i].error = &errors[i];
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return std::unexpected(statementFailure(stmt, true));

    DbRows rows;
    for (;;) {
        int status = mysql_stmt_fetch(stmt);
        if (status == MYSQL_NO_DATA) break;
        if (status != 0 && status != MYSQL_DATA_TRUNCATED) return std::unexpected(statementFailure(stmt, true));
        std::vector<std::optional<std::string>> row;
        row.reserve(columns);
        for (unsigned int i = 0; i < columns; ++i) {
            if (nulls[i]) {
                row.emplace_back();
            } else if (lengths[i] <= initialColumnBuffer) {
                row.emplace_back(std::string(buffers[i].data(), lengths[i]));
            } else {
                std::string whole(lengths[i], '\0');
                unsigned long length = 0;
                MYSQL_BIND bind{};
                bind.buffer_type = MYSQL_TYPE_STRING;
                bind.buffer = whole.data();
                bind.buffer_length = static_cast<unsigned long>(whole.size());
                bind.length = &length;
                if (mysql_stmt_fetch_column(stmt, &bind, i, 0) != 0)
                    return std::unexpected(statementFailure(stmt, true));
                whole.resize(std::min<size_t>(length, whole.size()));
                row.emplace_back(std::move(whole));
            }
        }
        rows.emplace_back(std::move(row));
    }
    return rows;
}

// The bound the server needs for a statement sent now: the time left before the
// deadline when it is nearer than the connection's read limit. A farther deadline is
// kept by that limit already, which ends the wait before it; nothing when there is none.
std::expected<std::optional<std::chrono::milliseconds>, Failure> statementBound(
    const Connection& connection, std::optional<DeadlineClock::time_point> deadline) {
    if (!deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - DeadlineClock::now());
    if (left < std::chrono::milliseconds(1)) return std::unexpected(deadlineFailure("before the statement was sent"));
    if (left >= connection.ioTimeout()) return std::nullopt;
    return left;
}

std::expected<Outcome, Failure> runOn(Connection& connection, const std::string& sql, const DbParams& params,
                                      std::optional<DeadlineClock::time_point> deadline) {
    auto timeBound = statementBound(connection, deadline);
    if (!timeBound) return std::unexpected(timeBound.error());
    if (auto set = connection.bindStatementTime(*timeBound); !set) return std::unexpected(set.error());
    auto prepared = connection.prepared(sql);
    if (!prepared) return std::unexpected(prepared.error());
    MYSQL_STMT* stmt = *prepared;

    unsigned long expected = mysql_stmt_param_count(stmt);
    if (expected != params.size())
        return std::unexpected(Failure{"the statement has " + std::to_string(expected) + " placeholders but " +
                                       std::to_string(params.size()) + " values were given"});
    BoundParams bound(params);
    if (!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) {
        Failure failure = statementFailure(stmt, false);
        connection.forget(sql);
        return std::unexpected(std::move(failure));
    }
    if (mysql_stmt_execute(stmt) != 0) return std::unexpected(statementFailure(stmt, true));

    Outcome outcome;
    if (unsigned int columns = mysql_stmt_field_count(stmt); columns > 0) {
        auto rows = fetchRows(stmt, columns);
        if (!rows) {
            Failure failure = rows.error();
            connection.forget(sql);
            return std::unexpected(std::move(failure));
        }
        outcome.rows = std::move(*rows);
        mysql_stmt_free_result(stmt);
    }
    outcome.affected = mysql_stmt_affected_rows(stmt);
    return outcome;
}

enum class Retry { EvenIfSent, OnlyIfNotSent };

// Runs the statement; when the connection turns out to be dropped, once more on another
// connection. A statement that reached the server before the connection went may have
// run, so a change is repeated only when the caller says it is safe.
Result<Outcome> run(std::string_view sqlText, const DbParams& params, Retry retry) {
    std::string sql(sqlText);
    const std::optional<DeadlineClock::time_point> deadline = currentDeadline();
    for (int attempt = 0;; ++attempt) {
        if (passed(deadline)) {
            Failure refused = deadlineFailure("before the statement was sent");
            return fail(refused.kind, refused.message);
        }
        auto lease = takeConnection(deadline);
        if (!lease) return fail(lease.error().kind, lease.error().message);
        const std::chrono::seconds limit = (*lease)->ioTimeout();
        const auto started = std::chrono::steady_clock::now();
        auto outcome = runOn(**lease, sql, params, deadline);
        if (outcome) return std::move(*outcome);
        const Failure& failure = outcome.error();
        if (failure.unusable) lease->drop();
        if (!failure.connectionLost) return fail(failure.kind, failure.message);
        // The library reports a read or write that ran out of time as a lost connection.
        // Running the statement again would only make the caller wait as long once more.
        if (std::chrono::steady_clock::now() - started >= limit) {
            lease->drop();
            return fail(ErrorKind::TimedOut, "the database did not answer within " + std::to_string(limit.count()) +
                                                 " s: " + failure.message);
        }
        lease->drop();
        if (attempt > 0 || (failure.sent && retry == Retry::OnlyIfNotSent)) return fail(failure.message);
        Log(DEBUG, "Database connection lost (", failure.message, "); retrying on another connection");
    }
}

}  // namespace

const std::optional<std::string>& DbRow::text(size_t column) const {
    static const std::optional<std::string> none;
    return column < columns_.size() ? columns_[column] : none;
}

std::optional<long long> DbRow::integer(size_t column) const {
    const auto& value = text(column);
    if (!value || value->empty()) return std::nullopt;
    long long number = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    auto [stop, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return number;
}

Result<DbRows> dbQuery(std::string_view sql, const DbParams& params) {
    const auto started = MetricClock::now();
    auto outcome = run(sql, params, Retry::EvenIfSent);
    observeDbStatement(secondsSince(started), outcome.has_value());
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(outcome->rows);
}

Result<uint64_t> dbExec(std::string_view sql, const DbParams& params) {
    const auto started = MetricClock::now();
    auto outcome = run(sql, params, Retry::OnlyIfNotSent);
    observeDbStatement(secondsSince(started), outcome.has_value());
    noteStatementRan(sql);
    if (!outcome) return std::unexpected(outcome.error());
    return outcome->affected;
}

Result<> dbOpenPool(const DbConnectionSettings& connection) {
    initLibrary();
    if (connection.port < 0 || connection.port > 65535)
        return fail("database port " + std::to_string(connection.port) + " is out of range");
    // The handle is only made to see that the client library can make one; connections
    // are made when a statement needs them.
    MYSQL* probe = mysql_init(nullptr);
    if (!probe) return fail("out of memory for a database connection");
    mysql_close(probe);

    std::vector<std::unique_ptr<Connection>> previous;
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        p.settings = connection;
        p.open = true;
        ++p.generation;
        previous.swap(p.idle);
    }
    pool().changed.notify_all();
    return {};
}

void dbClosePool() {
    // Closed after the lock is released: closing a connection takes the lock.
    std::vector<std::unique_ptr<Connection>> previous;
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        p.open = false;
        ++p.generation;
        previous.swap(p.idle);
    }
    p.changed.notify_all();
}

DbPoolUse dbPoolUse() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return {.open = p.live, .idle = p.idle.size(), .max = p.settings.maxConnections};
}

uint64_t dbPoolGeneration() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.generation;
}

Result<> dbPing() {
    const std::optional<DeadlineClock::time_point> deadline = currentDeadline();
    for (int attempt = 0;; ++attempt) {
        auto lease = takeConnection(deadline);
        if (!lease) return fail(lease.error().kind, lease.error().message);
        if (mysql_ping((*lease)->handle()) == 0) return {};
        MYSQL* mysql = (*lease)->handle();
        Failure failure{mysql_error(mysql), ErrorKind::Failed, isConnectionLost(mysql_errno(mysql))};
        if (isClientError(mysql_errno(mysql))) lease->drop();
        if (!failure.connectionLost) return fail(failure.message);
        lease->drop();
        if (attempt > 0) return fail(failure.message);
    }
}
