// Small helpers shared by the store's statements: the yellow statement trace, the red
// failure trace, running a statement with both, reading text columns of a row, and the
// quoting used in error texts.
#pragma once

#include "core/error.h"
#include "store/db.h"
#include "store/read_rows.h"

#include <string>
#include <string_view>
#include <vector>

namespace sqltrace {

// Writes the statement in yellow (values are bound, so none of them is shown).
void traceStatement(std::string_view sql);
// Writes "FAILED", the statement and the error in red.
void traceFailed(std::string_view sql, const Error& error);

// Runs a statement with its traces; gives the number of affected rows, or the error
// unchanged.
Result<uint64_t> execTraced(std::string_view sql, const DbParams& params);
Result<DbRows> queryTraced(std::string_view sql, const DbParams& params);

// A statement's outcome for callers that only need to know it worked.
inline Result<> withoutCount(const Result<uint64_t>& affected) {
    if (!affected) return std::unexpected(affected.error());
    return {};
}

// The first `count` columns as text; a NULL or missing column is an error naming
// the table, as a row that cannot be read.
Result<std::vector<std::string>> readTextColumns(const DbRow& row, size_t count, std::string_view table);

// Whether the rows of a "SELECT COUNT(*)" counted anything.
inline bool countedAny(const DbRows& rows) { return !rows.empty() && rows.front().integer(0).value_or(0) > 0; }

// Every row's first `columns` columns as text, made into a record by `make` (which
// takes the texts and may move from them); a row with a NULL among them is its error.
template <class T, class Make>
ReadRows<T> readTextRows(const DbRows& rows, size_t columns, std::string_view table, Make make) {
    ReadRows<T> read;
    read.reserve(rows.size());
    for (const DbRow& row : rows) {
        auto texts = readTextColumns(row, columns, table);
        if (!texts) read.push_back(std::unexpected(texts.error()));
        else read.push_back(make(*texts));
    }
    return read;
}

// The text in double quotes, with quotes and backslashes escaped by a backslash.
std::string quoteText(std::string_view text);

}  // namespace sqltrace
