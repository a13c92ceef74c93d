// "CDR_MORE": the PBX writes one or more rows per call into its call-detail table; a
// call belongs to a user when the `src` or `dst` of a row is one of the user's bound
// extensions, and the row of the highest `sequence` among those stands for the call.
// Each call is enriched with the user names and display names this system knows for
// its numbers. The PBX's table is only read.
//
// The call-detail database's name comes from the settings, where it was checked to be
// an identifier at start-up; it is the only text put into a statement. Every value
// (numbers, user name, page offsets) is bound.
#include "api/call_history.h"

#include "core/log.h"
#include "core/settings.h"
#include "store/cdr_index.h"
#include "store/sql_trace.h"
#include "store/userextensions.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace sqltrace;

namespace {

// The app pages the full history in pages of this many calls; it does not choose.
constexpr long long cdrRowsPerPage = 100;
// The recent and missed views are lists, not pages: the newest this many calls.
constexpr long long cdrViewLimit = 100;
// How far back the recent view reaches.
constexpr int cdrRecentDays = 7;

constexpr std::string_view answeredDisposition = "ANSWERED";

// `src IN (?, ?) OR dst IN (?, ?)` on the table alias `c`, one placeholder per number;
// the numbers are bound twice, in that order.
struct NumberCondition {
    std::string sql;
    DbParams params;
};

NumberCondition numberCondition(const std::vector<UserExtension>& bindings) {
    std::string list;
    DbParams numbers;
    for (const UserExtension& b : bindings) {
        list += list.empty() ? "?" : ", ?";
        numbers.emplace_back(b.Extension);
    }
    NumberCondition condition{"(c.src IN (" + list + ") OR c.dst IN (" + list + "))", numbers};
    condition.params.insert(condition.params.end(), numbers.begin(), numbers.end());
    return condition;
}

std::string cdrTable() { return "`" + settings().cdrDb + "`.`cdr`"; }

// What a view adds to the common selection.
struct CdrStatement {
    std::string innerCondition;  // more conditions on the rows, with a leading " AND "
    DbParams innerParams;
    std::string outerCondition;  // conditions on the representative rows, " WHERE ..."
    DbParams outerParams;
    long long limit = cdrViewLimit;
    long long skip = 0;
    CdrView kind = CdrView::All;  // the same selection from the copy of the table
};

// The looked-up texts of one number: the user bound to it, that user's name, and the
// requesting user's own contact name for it; each empty when nothing matches.
std::string lookups(std::string_view column) {
    const std::string c(column);
    return "COALESCE((SELECT ue.username FROM userextensions ue WHERE ue.extension = c." + c + " LIMIT 1), ''), " +
           "COALESCE((SELECT u.name FROM users u WHERE u.username = "
           "(SELECT ue.username FROM userextensions ue WHERE ue.extension = c." + c + " LIMIT 1) LIMIT 1), ''), " +
           "COALESCE((SELECT mc.displayname FROM mycontacts mc WHERE mc.username = ? AND mc.number = c." + c +
           " LIMIT 1), '')";
}

// A contact written as "Anna <201>" shows as "Anna": the bracketed number repeats what
// the item already says. Only the part before " <" goes, so "Anna Smith <201>" keeps
// both names.
std::string contactDisplayName(const std::string& contact) {
    if (contact.find('<') == std::string::npos) return contact;
    size_t cut = contact.find(" <");
    if (cut == std::string::npos) return contact;
    std::string name = contact.substr(0, cut);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name.empty() ? contact : name;
}

std::string displayName(const std::string& userName, const std::string& contact) {
    return userName.empty() ? contactDisplayName(contact) : userName;
}

// Two plans MariaDB picks for the grouping and that are several times slower on a large
// call table than one pass over it that groups the user's calls once: answering the join
// back by grouping again for each row of the whole table ("split materialization"), and
// walking the table in `uniqueid` order through that index, one row look-up per entry.
// The index hint names no index, so it holds whichever indexes the PBX created.
constexpr std::string_view groupOnce = "SET STATEMENT optimizer_switch='split_materialized=off' FOR ";
constexpr std::string_view groupWithoutIndex = " c USE INDEX FOR GROUP BY () WHERE ";

Json cdrItem(const std::string& uniqueid, const std::string& calldate, const std::string& clid, const std::string& src,
             const std::string& dst, long long duration, long long billsec, const std::string& disposition,
             const CdrNumberNames& srcNames, const CdrNumberNames& dstNames) {
    return Json{
        {"uniqueid", uniqueid},
        {"calldate", calldate},
        {"clid", clid},
        {"src", src},
        {"dst", dst},
        {"duration", duration},
        {"billsec", billsec},
        {"disposition", disposition},
        {"src_username", srcNames.username},
        {"src_name", displayName(srcNames.name, srcNames.contact)},
        {"dst_username", dstNames.username},
        {"dst_name", displayName(dstNames.name, dstNames.contact)},
    };
}

std::vector<std::string> numbersOf(const std::vector<UserExtension>& bindings) {
    std::vector<std::string> numbers;
    for (const UserExtension& b : bindings) numbers.push_back(b.Extension);
    return numbers;
}

// The calls chosen from the copy of the call table as reply items, with the names of
// their numbers looked up once each.
Result<Json> itemsOfCalls(const std::string& username, const std::vector<CdrCall>& calls) {
    std::vector<std::string> numbers;
    for (const CdrCall& call : calls) {
        numbers.push_back(call.src);
        numbers.push_back(call.dst);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    auto names = dbCdrNumberNames(username, numbers);
    if (!names) return std::unexpected(names.error());
    auto namesOf = [&](const std::string& number) -> const CdrNumberNames& {
        return (*names)[std::lower_bound(numbers.begin(), numbers.end(), number) - numbers.begin()];
    };
    Json items = Json::array();
    for (const CdrCall& c : calls)
        items.push_back(cdrItem(c.uniqueid, c.calldate, c.clid, c.src, c.dst, c.duration, c.billsec, c.disposition,
                                namesOf(c.src), namesOf(c.dst)));
    Log(DEBUG, "cdr:", items.size(), "calls for", username, "from the copy");
    return items;
}

// The representative rows of the user's calls as reply items, or the query's error.
Result<Json> cdrItems(const std::string& username, const std::vector<UserExtension>& bindings, const CdrStatement& view) {
    if (auto selection = cdrIndexSelect(numbersOf(bindings), view.kind, view.limit, view.skip))
        return itemsOfCalls(username, selection->calls);
    const NumberCondition numbers = numberCondition(bindings);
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
        lookups("src") + ", " + lookups("dst") +
        " FROM (SELECT uniqueid, MAX(sequence) AS seq, MAX(calldate) AS lastdate FROM " + cdrTable() +
        std::string(groupWithoutIndex) +
        numbers.sql + view.innerCondition + " GROUP BY uniqueid" +
        (pageTheGroups ? " ORDER BY lastdate DESC, uniqueid DESC" + page : "") + ") t JOIN " + cdrTable() +
        " c ON c.uniqueid = t.uniqueid AND c.sequence = t.seq" + view.outerCondition +
        " ORDER BY t.lastdate DESC, t.uniqueid DESC" + (pageTheGroups ? "" : page);
    DbParams params{username, username};
    params.insert(params.end(), numbers.params.begin(), numbers.params.end());
    params.insert(params.end(), view.innerParams.begin(), view.innerParams.end());
    if (pageTheGroups) params.insert(params.end(), {view.limit, view.skip});
    params.insert(params.end(), view.outerParams.begin(), view.outerParams.end());
    if (!pageTheGroups) params.insert(params.end(), {view.limit, view.skip});

    auto rows = queryTraced(sql, params);
    if (!rows) return std::unexpected(rows.error());
    Json items = Json::array();
    for (const DbRow& row : *rows) {
        auto texts = readTextColumns(row, 15, "cdr");
        std::optional<long long> duration = row.integer(5);
        std::optional<long long> billsec = row.integer(6);
        if (!texts || !duration || !billsec) {
            Log(DEBUG, "cdr: a row that cannot be read is left out");
            continue;
        }
        const std::vector<std::string>& t = *texts;
        items.push_back(cdrItem(t[0], t[1], t[2], t[3], t[4], *duration, *billsec, t[7], {t[9], t[10], t[11]},
                                {t[12], t[13], t[14]}));
    }
    Log(DEBUG, "cdr:", items.size(), "calls for", username);
    return items;
}

// The user's bindings, or the reply that ends the request: 501 when they cannot be
// read, `noBindings` when there are none.
struct Bindings {
    std::vector<UserExtension> list;
    std::optional<ApiReply> reply;
};

Bindings userBindings(const std::string& username, const ApiReply& noBindings) {
    auto bindings = findAllUserExtensions(username);
    if (!bindings) {
        logRed("cdr: the bindings of " + username + " cannot be read: " + bindings.error().message);
        return {{}, apiStatus(501)};
    }
    if (bindings->empty()) {
        Log(DEBUG, "cdr:", username, "has no extensions");
        return {{}, noBindings};
    }
    return {std::move(*bindings), std::nullopt};
}

ApiReply itemsReply(const Result<Json>& items) {
    if (!items) return apiStatus(502);
    return apiData(apiTable(*items));
}

}  // namespace

ApiReply httpCDRResponse(const std::string& username, const std::string& q, const std::string& g, long long pagenum) {
    Log(DEBUG, "httpCDRResponse:", username, "view", g, "page", pagenum);
    if (g == "RECENTS") return httpCDRRecentsResponse(username, q);
    if (g == "MISSED") return httpCDRMissedResponse(username, q);
    return httpCDRAllResponse(username, q, pagenum);
}

ApiReply httpCDRAllResponse(const std::string& username, const std::string&, long long pagenum) {
    Bindings bindings = userBindings(username, apiStatus(503));
    if (bindings.reply) return *bindings.reply;

    long long total = 0;
    bool haveCount = false;
    if (auto counted = cdrIndexSelect(numbersOf(bindings.list), CdrView::All, 0, 0)) {
        total = counted->total;
        haveCount = true;
    } else {
        const NumberCondition numbers = numberCondition(bindings.list);
        auto rows = queryTraced("SELECT COUNT(*) FROM " + cdrTable() + " c WHERE " + numbers.sql, numbers.params);
        haveCount = rows && !rows->empty() && rows->front().integer(0);
        if (haveCount) total = *rows->front().integer(0);
    }
    if (!haveCount) Log(DEBUG, "httpCDRAllResponse: the count cannot be read; going on without it");

    if (haveCount && total == 0) {
        ApiReply reply = apiData(OrderedJson::array());
        reply["total"] = 0;
        reply["pagenum"] = 0;
        reply["pagecount"] = 0;
        reply["rowsperpage"] = cdrRowsPerPage;
        return reply;
    }
    const long long pagecount = total / cdrRowsPerPage + (total % cdrRowsPerPage ? 1 : 0);
    long long page = pagenum;
    if (haveCount && page > pagecount) page = pagecount;
    // Pages count from 1; the app's default of 0 (and anything below) names no page.
    if (page < 1) {
        Log(DEBUG, "httpCDRAllResponse: page", page, "does not exist");
        return apiStatus(502);
    }
    // Without a count the page is not clamped; a page past every call is simply empty.
    const long long maxPage = std::numeric_limits<long long>::max() / cdrRowsPerPage;
    const long long skip = (std::min(page, maxPage) - 1) * cdrRowsPerPage;

    CdrStatement view;
    view.limit = cdrRowsPerPage;
    view.skip = skip;
    auto items = cdrItems(username, bindings.list, view);
    if (!items) return apiStatus(502);
    ApiReply reply = apiData(apiTable(*items));
    reply["total"] = total;
    reply["pagenum"] = page;
    reply["pagecount"] = pagecount;
    reply["rowsperpage"] = cdrRowsPerPage;
    return reply;
}

ApiReply httpCDRRecentsResponse(const std::string& username, const std::string&) {
    Bindings bindings = userBindings(username, apiData(OrderedJson::array()));
    if (bindings.reply) return *bindings.reply;
    CdrStatement recent;
    recent.kind = CdrView::Recent;
    recent.innerCondition = " AND c.calldate >= NOW() - INTERVAL ? DAY";
    recent.innerParams = {static_cast<long long>(cdrRecentDays)};
    return itemsReply(cdrItems(username, bindings.list, recent));
}

ApiReply httpCDRMissedResponse(const std::string& username, const std::string&) {
    Bindings bindings = userBindings(username, apiStatus(503));
    if (bindings.reply) return *bindings.reply;
    // Weeks start on Monday (mode 1). A call counts by its representative row: one
    // answered on its last row was not missed, whatever its earlier rows say.
    CdrStatement missed;
    missed.kind = CdrView::Missed;
    missed.innerCondition = " AND YEARWEEK(c.calldate, 1) = YEARWEEK(CURDATE(), 1)";
    missed.outerCondition = " WHERE c.disposition <> ?";
    missed.outerParams = {std::string(answeredDisposition)};
    return itemsReply(cdrItems(username, bindings.list, missed));
}
