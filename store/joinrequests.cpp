// The statements of the joinrequests table.
#include "store/joinrequests.h"

#include "core/log.h"
#include "store/db.h"
#include "store/sql_trace.h"

namespace {

using sqltrace::execTraced;
using sqltrace::queryTraced;
using sqltrace::withoutCount;

// The column order is a contract with readRow, which reads by position. This list has no hostname,
// so its rows must be read with Hostname::Left.
constexpr std::string_view kSelectAll =
    "SELECT id, email, username, name, created, status, auto_join, roleid FROM joinrequests";
// The nine placeholders take their values in the order of the list in dbUpsertJoinRequest.
// VALUES(column) is the value the insert would have stored, so a duplicate id also gets its
// created time overwritten.
constexpr std::string_view kUpsert =
    "INSERT INTO joinrequests (id, hostname, email, username, name, created, status, auto_join, roleid) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE hostname = VALUES(hostname), email = VALUES(email), username = VALUES(username), "
    "name = VALUES(name), created = VALUES(created), status = VALUES(status), auto_join = VALUES(auto_join), "
    "roleid = VALUES(roleid)";
constexpr std::string_view kUpdateCreated = "UPDATE joinrequests SET created = ? WHERE id = ?";
constexpr std::string_view kSelectById =
    "SELECT id, hostname, email, username, name, created, status, auto_join, roleid FROM joinrequests WHERE id = ?";
// There is no ORDER BY, so when several rows match the pair, the database picks which one comes
// back.
constexpr std::string_view kSelectByUserAndHost =
    "SELECT id, hostname, email, username, name, created, status, auto_join, roleid FROM joinrequests "
    "WHERE username = ? AND hostname = ? LIMIT 1";
constexpr std::string_view kUpdateStatusByUser = "UPDATE joinrequests SET status = ? WHERE username = ?";
constexpr std::string_view kUpdateStatusById = "UPDATE joinrequests SET status = ? WHERE id = ?";
constexpr std::string_view kDeleteById = "DELETE FROM joinrequests WHERE id = ?";
// Status sorts as a number, so denied (-1) comes first, then recorded (0), waiting (1) and
// approved (2). The columns stand in another order than in the selects above; dbListJoinRequests
// reads them by its own positions, not through readRow.
constexpr std::string_view kListAll =
    "SELECT id, name, username, email, hostname, status, created FROM joinrequests "
    "ORDER BY status ASC, created ASC LIMIT ? OFFSET ?";
// Selects the same columns as kListAll, so one reading loop serves both. The LIKE pattern is an
// extra parameter in front of limit and offset.
constexpr std::string_view kListSearch =
    "SELECT id, name, username, email, hostname, status, created FROM joinrequests WHERE username LIKE ? "
    "ORDER BY status ASC, created ASC LIMIT ? OFFSET ?";

// A whole-number column; NULL or text that is no number is unreadable.
Result<int64_t> integerColumn(const DbRow& row, size_t column) {
    // The error text counts columns from 1: index 5 is reported as "column 6".
    if (auto value = row.integer(column)) return *value;
    return fail("cannot read joinrequests row: column " + std::to_string(column + 1) + " is not a number");
}

// Tells readRow whether the SELECT had hostname as its second column, which shifts every later
// position by one.
enum class Hostname { Selected, Left };

// id, [hostname,] email, username, name, created, status, auto_join, roleid.
Result<JoinRequest> readRow(const DbRow& row, Hostname hostname) {
    // The number of leading text columns is also the index of status. With hostname, texts fill 0
    // to 5, status is 6, auto_join 7 and roleid 8; without it the numbers are 5, 6 and 7.
    const size_t texts = hostname == Hostname::Selected ? 6 : 5;
    auto columns = sqltrace::readTextColumns(row, texts, "joinrequests");
    if (!columns) return std::unexpected(columns.error());
    auto status = integerColumn(row, texts);
    if (!status) return std::unexpected(status.error());
    auto autojoin = integerColumn(row, texts + 1);
    if (!autojoin) return std::unexpected(autojoin.error());
    // Roleid is text but stands behind the two numbers, outside the columns read above, so it
    // needs its own NULL check before it is dereferenced below.
    if (row.isNull(texts + 2)) return fail("cannot read joinrequests row: column " + std::to_string(texts + 3) + " is NULL");
    // The iterator steps must follow the SELECT's order. Without a hostname column its step is
    // left out and request.Hostname stays empty.
    auto next = columns->begin();
    JoinRequest request;
    request.Id = *next++;
    if (hostname == Hostname::Selected) request.Hostname = *next++;
    request.Email = *next++;
    request.Username = *next++;
    request.Name = *next++;
    request.Created = *next++;
    request.Status = *status;
    request.Autojoin = *autojoin;
    request.Roleid = *row.text(texts + 2);
    return request;
}

// Keeps three results apart: an error, an empty optional for no row, and the record. A row that
// cannot be read is an error here, not a skip, and `sql` must select hostname second.
Result<std::optional<JoinRequest>> firstRow(std::string_view sql, const DbParams& params) {
    auto rows = queryTraced(sql, params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<JoinRequest>();
    auto request = readRow(rows->front(), Hostname::Selected);
    if (!request) return std::unexpected(request.error());
    return std::optional<JoinRequest>(std::move(*request));
}

}  // namespace

// The fields that are never stored are written too, as they stand in the record, so the set of
// keys is the same for each request.
void to_json(OrderedJson& json, const JoinRequest& r) {
    json = OrderedJson::object();
    json["id"] = r.Id;
    json["hostname"] = r.Hostname;
    json["email"] = r.Email;
    json["username"] = r.Username;
    json["name"] = r.Name;
    json["created"] = r.Created;
    json["created_human"] = r.CreatedHuman;
    json["status"] = r.Status;
    json["autojoin"] = r.Autojoin;
    json["roleid"] = r.Roleid;
    json["phonenumber"] = r.Phonenumber;
}

Result<std::vector<JoinRequest>> dbSelectJoinRequests() {
    auto rows = queryTraced(kSelectAll, {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<JoinRequest> loaded;
    for (const DbRow& row : *rows) {
        auto request = readRow(row, Hostname::Left);
        // One unreadable row costs only itself; the rows after it are still loaded.
        if (!request) {
            logRed("dbLoadJoinRequests: skipped: " + request.error().message);
            continue;
        }
        loaded.push_back(std::move(*request));
    }
    return loaded;
}

Result<> dbUpsertJoinRequest(const JoinRequest& r) {
    Log(DEBUG, "dbUpsertJoinRequest", r.Id, "for", r.Username);
    // The order must match the placeholders of kUpsert. The casts name the integer type
    // explicitly, because int64_t is not long long on every platform.
    return withoutCount(execTraced(kUpsert, {r.Id, r.Hostname, r.Email, r.Username, r.Name, r.Created,
                                             static_cast<long long>(r.Status), static_cast<long long>(r.Autojoin),
                                             r.Roleid}));
}

Result<> dbUpdateJoinRequestCreated(const std::string& id, const std::string& created) {
    return withoutCount(execTraced(kUpdateCreated, {created, id}));
}

Result<std::optional<JoinRequest>> dbGetJoinRequestById(const std::string& id) { return firstRow(kSelectById, {id}); }

// A failed query and an unreadable row both come back with the "query error: " prefix; finding no
// row is passed on as an empty optional.
Result<std::optional<JoinRequest>> findRequestToJoinDb(const std::string& username, const std::string& hostname) {
    auto found = firstRow(kSelectByUserAndHost, {username, hostname});
    if (!found) return fail("query error: " + found.error().message);
    return found;
}

// Success means the statement ran, not that a row matched: a user without requests also gives an
// empty success.
Result<> dbUpdateJoinRequestStatus(const std::string& username, int64_t status) {
    auto done = execTraced(kUpdateStatusByUser, {static_cast<long long>(status), username});
    if (!done) return fail("exec failed: " + done.error().message);
    return {};
}

Result<> dbUpdateJoinRequestStatusById(const std::string& id, int64_t status) {
    return withoutCount(execTraced(kUpdateStatusById, {static_cast<long long>(status), id}));
}

Result<> dbRemoveJoinRequestById(const std::string& id) { return withoutCount(execTraced(kDeleteById, {id})); }

Result<long long> dbCountWaitingJoinRequests() {
    // Counting what is undecided takes in both recorded and waiting requests: rows with status 0,
    // 1, 2 and -1 give 2.
    auto rows = queryTraced("SELECT COUNT(*) FROM joinrequests WHERE status <> ? AND status <> ?",
                            {static_cast<long long>(joinRequestApproved), static_cast<long long>(joinRequestDenied)});
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() ? 0 : rows->front().integer(0).value_or(0);
}

Result<std::vector<JoinRequest>> dbListJoinRequests(const JoinRequestPageQuery& query) {
    // Built in one go: g++ 12 takes the variant moved in by push_back for uninitialised.
    const long long limit = query.limit, offset = query.offset;
    // The parameters must fit the statement chosen below by the same test on search. Searching
    // "ann" binds "%ann%", 10, 0 for the default first page and finds "joanna".
    DbParams params = query.search.empty() ? DbParams{limit, offset}
                                           : DbParams{std::string("%" + query.search + "%"), limit, offset};
    auto rows = queryTraced(query.search.empty() ? kListAll : kListSearch, params);
    if (!rows) return fail("DB query error: " + rows.error().message);
    std::vector<JoinRequest> page;
    for (const DbRow& row : *rows) {
        JoinRequest request;
        request.Id = row.textOrEmpty(0);
        request.Name = row.textOrEmpty(1);
        request.Username = row.textOrEmpty(2);
        request.Email = row.textOrEmpty(3);
        request.Hostname = row.textOrEmpty(4);
        // A NULL status keeps the record's default 0, the same as recorded. A status that is
        // present but no number fails the whole page, unlike dbSelectJoinRequests, which skips
        // such a row.
        if (!row.isNull(5)) {
            auto status = integerColumn(row, 5);
            if (!status) return fail("Scan error: " + status.error().message);
            request.Status = *status;
        }
        request.Created = row.textOrEmpty(6);
        page.push_back(std::move(request));
    }
    return page;
}
