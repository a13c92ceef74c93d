// The call history's statements over the PBX's call-detail table.
#include "store/cdr.h"

#include "core/settings.h"
#include "store/sql_trace.h"

#include <string_view>

using namespace sqltrace;

namespace {

// `src IN (?, ?) OR dst IN (?, ?)` on the table alias `c`, one placeholder per number;
// the numbers are bound twice, in that order.
struct NumberCondition {
    std::string sql;
    DbParams params;
};

NumberCondition numberCondition(const std::vector<std::string>& numbers) {
    std::string list;
    DbParams bound;
    for (const std::string& number : numbers) {
        list += list.empty() ? "?" : ", ?";
        bound.emplace_back(number);
    }
    NumberCondition condition{"(c.src IN (" + list + ") OR c.dst IN (" + list + "))", bound};
    condition.params.insert(condition.params.end(), bound.begin(), bound.end());
    return condition;
}

// What a view adds to the common selection.
struct CdrStatement {
    std::string innerCondition;  // more conditions on the rows, with a leading " AND "
    DbParams innerParams;
    std::string outerCondition;  // conditions on the representative rows, " WHERE ..."
    DbParams outerParams;
};

CdrStatement statementOf(CdrView view) {
    switch (view) {
    case CdrView::Recent:
        return {" AND c.calldate >= NOW() - INTERVAL ? DAY", {static_cast<long long>(cdrRecentDays)}, "", {}};
    case CdrView::Missed:
        // Weeks start on Monday (mode 1). A call counts by its representative row: one
        // answered on its last row was not missed, whatever its earlier rows say.
        return {" AND YEARWEEK(c.calldate, 1) = YEARWEEK(CURDATE(), 1)", {}, " WHERE c.disposition <> ?",
                {std::string(answeredDisposition)}};
    case CdrView::All:
        break;
    }
    return {};
}

// The looked-up texts of the number in `column`: the user bound to it, that user's
// name, and the requesting user's own contact name for it (one placeholder); each
// empty when nothing matches.
std::string lookups(std::string_view column) {
    const std::string c(column);
    return "COALESCE((SELECT ue.username FROM userextensions ue WHERE ue.extension = " + c + " LIMIT 1), ''), " +
           "COALESCE((SELECT u.name FROM users u WHERE u.username = "
           "(SELECT ue.username FROM userextensions ue WHERE ue.extension = " + c + " LIMIT 1) LIMIT 1), ''), " +
           "COALESCE((SELECT mc.displayname FROM mycontacts mc WHERE mc.username = ? AND mc.number = " + c +
           " LIMIT 1), '')";
}

// Two plans MariaDB picks for the grouping and that are several times slower on a large
// call table than one pass over it that groups the user's calls once: answering the join
// back by grouping again for each row of the whole table ("split materialization"), and
// walking the table in `uniqueid` order through that index, one row look-up per entry.
// The index hint names no index, so it holds whichever indexes the PBX created.
constexpr std::string_view groupOnce = "SET STATEMENT optimizer_switch='split_materialized=off' FOR ";
constexpr std::string_view groupWithoutIndex = " c USE INDEX FOR GROUP BY () WHERE ";

}  // namespace

std::string cdrTable() { return "`" + settings().cdrDb + "`.`cdr`"; }

Result<long long> dbCountCdrRows(const std::vector<std::string>& numbers) {
    const NumberCondition condition = numberCondition(numbers);
    auto rows = queryTraced("SELECT COUNT(*) FROM " + cdrTable() + " c WHERE " + condition.sql, condition.params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty() || !rows->front().integer(0)) return fail("cannot read the count of cdr rows");
    return *rows->front().integer(0);
}

Result<std::vector<CdrNumberNames>> dbCdrNumberNames(const std::string& username,
                                                     const std::vector<std::string>& numbers) {
    std::vector<CdrNumberNames> names;
    if (numbers.empty()) return names;
    // The same look-ups as the history's statement makes for each row's numbers.
    std::string list;
    DbParams params{username};
    for (const std::string& number : numbers) {
        list += list.empty() ? "SELECT ? AS n, ? AS i" : " UNION ALL SELECT ?, ?";
        params.emplace_back(number);
        params.emplace_back(static_cast<long long>(params.size() / 2));
    }
    const std::string sql = "SELECT x.i, " + lookups("x.n") + " FROM (" + list + ") x";
    auto rows = queryTraced(sql, params);  // the user name's placeholder comes first
    if (!rows) return std::unexpected(rows.error());
    names.resize(numbers.size());
    for (const DbRow& row : *rows) {
        auto i = row.integer(0);
        if (!i || *i < 1 || static_cast<size_t>(*i) > numbers.size()) continue;
        names[*i - 1] = {row.textOrEmpty(1), row.textOrEmpty(2), row.textOrEmpty(3)};
    }
    return names;
}

Result<ReadRows<CdrCallWithNames>> dbCdrCalls(const std::string& username, const std::vector<std::string>& numbers,
                                             CdrView kind, long long limit, long long skip) {
    const NumberCondition condition = numberCondition(numbers);
    const CdrStatement view = statementOf(kind);
    // Without conditions on the representative rows, the grouped calls themselves are
    // paged, so only the page's calls are joined back and looked up. Otherwise the limit
    // applies after those conditions, so a week of answered calls cannot push the missed
    // ones out of the list. The unique id breaks ties so that pages neither repeat nor
    // skip a call.
    const bool pageTheGroups = view.outerCondition.empty();
    const std::string page = " LIMIT ? OFFSET ?";
    const std::string sql =
        std::string(groupOnce) +
        "SELECT c.uniqueid, c.calldate, c.clid, c.src, c.dst, c.duration, c.billsec, c.disposition, c.sequence, " +
        lookups("c.src") + ", " + lookups("c.dst") +
        " FROM (SELECT uniqueid, MAX(sequence) AS seq, MAX(calldate) AS lastdate FROM " + cdrTable() +
        std::string(groupWithoutIndex) +
        condition.sql + view.innerCondition + " GROUP BY uniqueid" +
        (pageTheGroups ? " ORDER BY lastdate DESC, uniqueid DESC" + page : "") + ") t JOIN " + cdrTable() +
        " c ON c.uniqueid = t.uniqueid AND c.sequence = t.seq" + view.outerCondition +
        " ORDER BY t.lastdate DESC, t.uniqueid DESC" + (pageTheGroups ? "" : page);
    DbParams params{username, username};
    params.insert(params.end(), condition.params.begin(), condition.params.end());
    params.insert(params.end(), view.innerParams.begin(), view.innerParams.end());
    if (pageTheGroups) params.insert(params.end(), {limit, skip});
    params.insert(params.end(), view.outerParams.begin(), view.outerParams.end());
    if (!pageTheGroups) params.insert(params.end(), {limit, skip});

    auto rows = queryTraced(sql, params);
    if (!rows) return std::unexpected(rows.error());
    ReadRows<CdrCallWithNames> calls;
    calls.reserve(rows->size());
    for (const DbRow& row : *rows) {
        auto texts = readTextColumns(row, 15, "cdr");
        std::optional<long long> duration = row.integer(5);
        std::optional<long long> billsec = row.integer(6);
        if (!texts) {
            calls.push_back(std::unexpected(texts.error()));
            continue;
        }
        if (!duration || !billsec) {
            calls.push_back(fail("cannot read cdr row: duration or billsec is no number"));
            continue;
        }
        std::vector<std::string>& t = *texts;
        calls.push_back(CdrCallWithNames{
            .call = {.uniqueid = std::move(t[0]),
                     .calldate = std::move(t[1]),
                     .clid = std::move(t[2]),
                     .src = std::move(t[3]),
                     .dst = std::move(t[4]),
                     .disposition = std::move(t[7]),
                     .duration = *duration,
                     .billsec = *billsec},
            .src = {std::move(t[9]), std::move(t[10]), std::move(t[11])},
            .dst = {std::move(t[12]), std::move(t[13]), std::move(t[14])}});
    }
    return calls;
}
