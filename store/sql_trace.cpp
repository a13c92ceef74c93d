// Traces and row reading shared by the store's statements.
#include "store/sql_trace.h"

#include "core/log.h"

namespace sqltrace {

void traceStatement(std::string_view sql) { logYellow(sql); }

void traceFailed(std::string_view sql, const Error& error) {
    // Tested before the message is put together, so nothing is built when it would not be shown.
    // At other levels the failure leaves no trace here, and the caller has only the returned
    // error.
    if (!logOn(DEBUG)) return;
    logRed("FAILED " + std::string(sql) + ": " + error.message);
}

Result<uint64_t> execTraced(std::string_view sql, const DbParams& params) {
    traceStatement(sql);
    auto result = dbExec(sql, params);
    if (!result) traceFailed(sql, result.error());
    return result;
}

Result<DbRows> queryTraced(std::string_view sql, const DbParams& params) {
    traceStatement(sql);
    auto result = dbQuery(sql, params);
    if (!result) traceFailed(sql, result.error());
    return result;
}

Result<std::vector<std::string>> readTextColumns(const DbRow& row, size_t count, std::string_view table) {
    std::vector<std::string> columns;
    columns.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Columns are counted from 0 here but from 1 in the message: a NULL at i = 2 is reported
        // as column 3.
        if (row.isNull(i))
            return fail("cannot read " + std::string(table) + " row: column " + std::to_string(i + 1) + " is NULL");
        columns.push_back(*row.text(i));
    }
    return columns;
}

std::string quoteText(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        // The backslash goes before the character it escapes, so a"b comes out as "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace sqltrace
