// What callers of the database use: statements with bound values and NULL-aware rows.
// The pool, prepared-statement cache and reconnection live behind this header
// (store/db_pool.cpp); callers never see the client library.
//
// Every value is a bound parameter. No statement may run while the state lock is held.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A bound value: NULL, an integer, a floating-point number or text.
using DbValue = std::variant<std::nullptr_t, long long, double, std::string>;
using DbParams = std::vector<DbValue>;

// One result row. Every column arrives as text (date-time columns as
// "YYYY-MM-DD HH:MM:SS"); NULL columns arrive as nothing.
class DbRow {
public:
    explicit DbRow(std::vector<std::optional<std::string>> columns) : columns_(std::move(columns)) {}

    size_t size() const { return columns_.size(); }
    bool isNull(size_t column) const { return column >= columns_.size() || !columns_[column]; }
    // The column as text; nothing when it is NULL.
    const std::optional<std::string>& text(size_t column) const;
    // The column as text; NULL reads as empty.
    std::string textOrEmpty(size_t column) const { return text(column).value_or(std::string()); }
    // The column as a whole number; nothing when it is NULL or not a number.
    std::optional<long long> integer(size_t column) const;

private:
    std::vector<std::optional<std::string>> columns_;
};

using DbRows = std::vector<DbRow>;

// Runs a statement that returns rows.
Result<DbRows> dbQuery(std::string_view sql, const DbParams& params = {});

// Runs a statement that returns no rows; gives the number of affected rows.
Result<uint64_t> dbExec(std::string_view sql, const DbParams& params = {});

// Connection settings of the pool.
struct DbConnectionSettings {
    std::string host;
    int port = 3306;
    std::string user;
    std::string password;
    std::string database;  // empty: connect without selecting a database
    // A server that stops answering must not hold a worker forever: making a connection,
    // and each read or write of a statement, give up after these.
    std::chrono::seconds connectTimeout{10};
    std::chrono::seconds ioTimeout{30};
    // At most this many connections at once; a caller beyond them waits up to `poolWait`
    // for one to come free, then fails like any other statement.
    size_t maxConnections = 32;
    std::chrono::milliseconds poolWait{10000};
};

// Opens the pool for the given database (connections are made lazily and remade
// after a drop, with their prepared statements prepared again).
Result<> dbOpenPool(const DbConnectionSettings& connection);
// Checks that the server answers through the pool.
Result<> dbPing();
// Closes the idle connections and refuses statements until the pool is opened again;
// connections in use are closed when their statement ends.
void dbClosePool();
// Connections that exist (idle or in use), those idle, and the most allowed.
struct DbPoolUse {
    size_t open = 0, idle = 0, max = 0;
};
DbPoolUse dbPoolUse();
// Changes whenever the pool is opened or closed: what a caller remembers of the
// database's content is void once it differs from the value it saw then.
uint64_t dbPoolGeneration();
