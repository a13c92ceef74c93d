// The statements of the `aiatokens` table.
#include "store/aiatokens.h"

#include "store/sql_trace.h"

using namespace sqltrace;

Result<> dbDeleteAiaTokens(const std::string& username, const std::string& ipaddress) {
    // The row count is dropped, so a user without tokens at that address is a success like any
    // other.
    return withoutCount(
        execTraced("DELETE FROM aiatokens WHERE username = ? AND ipaddress = ?", {username, ipaddress}));
}

Result<> dbInsertAiaToken(const std::string& token, const std::string& username, const std::string& ipaddress) {
    static constexpr std::string_view sql = "INSERT INTO aiatokens (token, username, ipaddress) VALUES (?, ?, ?)";
    return withoutCount(execTraced(sql, {token, username, ipaddress}));
}

Result<std::optional<std::string>> dbFindAiaTokenUser(const std::string& token, const std::string& ipaddress) {
    auto rows = queryTraced("SELECT username FROM aiatokens WHERE token = ? AND ipaddress = ?", {token, ipaddress});
    // A failed query stays an error and is not mistaken for an unknown token, which gives the
    // empty value below.
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    auto username = readTextColumns(rows->front(), 1, "aiatokens");
    // A row that cannot be read is passed on as an error too, never as "no such token".
    if (!username) return std::unexpected(username.error());
    return std::move((*username)[0]);
}

Result<uint64_t> dbDeleteAiaToken(const std::string& token) {
    // Here the count is kept: 0 tells the caller that no row held this token any more.
    return execTraced("DELETE FROM aiatokens WHERE token = ?", {token});
}
