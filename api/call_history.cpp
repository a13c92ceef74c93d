// "CDR_MORE": the PBX writes one or more rows per call into its call-detail table; a
// call belongs to a user when the `src` or `dst` of a row is one of the user's bound
// extensions, and the row of the highest `sequence` among those stands for the call.
// Each call is enriched with the user names and display names this system knows for
// its numbers. The calls come from the copy of the table when it is ready, else from
// the statements (store/cdr.h).
#include "api/call_history.h"

#include "core/log.h"
#include "store/cdr.h"
#include "store/cdr_index.h"
#include "store/userextensions.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The app pages the full history in pages of this many calls; it does not choose.
constexpr long long cdrRowsPerPage = 100;
// The recent and missed views are lists, not pages: the newest this many calls.
constexpr long long cdrViewLimit = 100;

// What a view asks of the calls.
struct CdrRequest {
    CdrView kind = CdrView::All;
    long long limit = cdrViewLimit;
    long long skip = 0;
};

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

Json cdrItem(const CdrCall& c, const CdrNumberNames& srcNames, const CdrNumberNames& dstNames) {
    return Json{
        {"uniqueid", c.uniqueid},
        {"calldate", c.calldate},
        {"clid", c.clid},
        {"src", c.src},
        {"dst", c.dst},
        {"duration", c.duration},
        {"billsec", c.billsec},
        {"disposition", c.disposition},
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
    for (const CdrCall& c : calls) items.push_back(cdrItem(c, namesOf(c.src), namesOf(c.dst)));
    Log(DEBUG, "cdr:", items.size(), "calls for", username, "from the copy");
    return items;
}

// The representative rows of the user's calls as reply items, or the query's error.
Result<Json> cdrItems(const std::string& username, const std::vector<UserExtension>& bindings, const CdrRequest& view) {
    const std::vector<std::string> numbers = numbersOf(bindings);
    if (auto selection = cdrIndexSelect(numbers, view.kind, view.limit, view.skip))
        return itemsOfCalls(username, selection->calls);
    auto rows = dbCdrCalls(username, numbers, view.kind, view.limit, view.skip);
    if (!rows) return std::unexpected(rows.error());
    Json items = Json::array();
    for (const Result<CdrCallWithNames>& row : *rows) {
        if (!row) {
            Log(DEBUG, "cdr: a row that cannot be read is left out");
            continue;
        }
        items.push_back(cdrItem(row->call, row->src, row->dst));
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
        auto rows = dbCountCdrRows(numbersOf(bindings.list));
        haveCount = rows.has_value();
        if (haveCount) total = *rows;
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

    auto items = cdrItems(username, bindings.list, {.kind = CdrView::All, .limit = cdrRowsPerPage, .skip = skip});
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
    return itemsReply(cdrItems(username, bindings.list, {.kind = CdrView::Recent}));
}

ApiReply httpCDRMissedResponse(const std::string& username, const std::string&) {
    Bindings bindings = userBindings(username, apiStatus(503));
    if (bindings.reply) return *bindings.reply;
    return itemsReply(cdrItems(username, bindings.list, {.kind = CdrView::Missed}));
}
