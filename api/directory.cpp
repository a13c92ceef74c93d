#include "api/directory.h"

#include "core/log.h"
#include "store/db.h"
#include "store/extensions.h"
#include "store/sql_trace.h"
#include "store/users.h"

#include <optional>

using sqltrace::queryTraced;
using sqltrace::readTextColumns;

namespace {

// Rows per page, as the apps page through them.
constexpr long long extensionPageSize = 200;
constexpr long long userPageSize = 100;
// Extension numbers listed per user on a user page.
constexpr int extensionsPerUser = 10;

// Every extension with the users bound to it and the device types registered for it;
// an extension bound twice, or registered from two kinds of device, has several rows.
// The distinct rows are chosen on (number, user, device type), on which every other
// column depends, and only the page's rows are joined for the rest: the temporary
// table behind DISTINCT then holds three short columns, not ten, and stays small
// however far into the directory the page lies.
constexpr const char* moreExtensionsSql =
    "SELECT p.number, p.username, IFNULL(u.name, ''), IFNULL(u.photo, ''), e.displayname, e.status, e.contacts, "
    "e.source, p.devicetype, e.public "
    "FROM (SELECT DISTINCT e.number, IFNULL(ue.username, '') AS username, IFNULL(r.device_type, '') AS devicetype "
    "FROM extensions e "
    "LEFT JOIN userextensions ue ON ue.extension = e.number "
    "LEFT JOIN registered r ON r.exten = e.number "
    "LIMIT ? OFFSET ?) p "
    "JOIN extensions e ON e.number = p.number "
    "LEFT JOIN users u ON u.username = p.username";
constexpr const char* moreExtensionsKeys[] = {"number", "username", "name",    "photo",      "displayname",
                                              "status", "contacts", "source", "devicetype", "public"};

// The named extensions, reachable ones first, each group by display name. The caller's
// contact rows are joined but contribute nothing.
constexpr const char* moreContactExtensionsSql =
    "SELECT DISTINCT e.number, IFNULL(ue.username, ''), IFNULL(u.name, ''), IFNULL(u.photo, ''), "
    "IFNULL(e.displayname, '') AS shown, e.status AS state, e.contacts, e.source, IFNULL(r.device_type, ''), "
    "e.public, e.canblock, e.canunlist, e.candial "
    "FROM extensions e "
    "LEFT JOIN userextensions ue ON ue.extension = e.number "
    "LEFT JOIN users u ON u.username = ue.username "
    "LEFT JOIN registered r ON r.exten = e.number "
    "LEFT JOIN mycontacts mc ON mc.number = e.number AND mc.username = ? "
    "WHERE e.displayname IS NOT NULL AND e.displayname <> '' "
    "ORDER BY state = 'Reachable' DESC, shown ASC "
    "LIMIT ? OFFSET ?";
constexpr const char* moreContactExtensionsKeys[] = {"number", "username",   "name",   "photo",    "displayname",
                                                     "status", "contacts",   "source", "devicetype", "public",
                                                     "canblock", "canunlist", "candial"};
constexpr size_t displaynameColumn = 4;

// Every user by name, with whether `me` blocked them. A block stored twice must not
// list the user twice, hence EXISTS rather than a join.
constexpr const char* moreUsersSql =
    "SELECT u.username, u.name, u.firstname, u.lastname, u.phonenumber, u.photo, u.roleid, u.status, u.missed, "
    "u.unreadmessages, u.homepageurl, u.ver, "
    "IF(EXISTS(SELECT 1 FROM blockedusers b WHERE b.blockeduser = u.username AND b.blockedby = ?), ?, '') "
    "FROM users u ORDER BY u.name ASC LIMIT ? OFFSET ?";

struct Paging {
    long long skip = 0;
    long long pageNum = 1;
};

Paging pagingOf(const Json& request) {
    return {jsonWholeNumberMember(request, "skip").value_or(0), jsonWholeNumberMember(request, "page_num").value_or(1)};
}

ApiReply pageReply(size_t total, const Paging& paging, Json items) {
    return apiData(apiTable(Json{{"total", total}, {"page_num", paging.pageNum}, {"items", std::move(items)}}));
}

// One row per readable result row, keyed as given; the display name cleaned up.
template <size_t N>
Json extensionItems(const DbRows& rows, const char* const (&keys)[N]) {
    Json items = Json::array();
    for (const DbRow& row : rows) {
        auto columns = readTextColumns(row, N, "extensions");
        if (!columns) continue;
        (*columns)[displaynameColumn] = displaynameWithoutBrackets(std::move((*columns)[displaynameColumn]));
        Json item = Json::object();
        for (size_t i = 0; i < N; ++i) item[keys[i]] = std::move((*columns)[i]);
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<Json> userItem(const DbRow& row) {
    auto t = readTextColumns(row, 13, "users");
    auto status = row.integer(7), missed = row.integer(8), unread = row.integer(9);
    if (!t || !status || !missed || !unread) return std::nullopt;
    const std::vector<std::string>& c = *t;
    return Json{{"username", c[0]},     {"email", ""},
                {"name", c[1]},         {"firstname", c[2]},
                {"lastname", c[3]},     {"phonenumber", c[4]},
                {"photo", c[5]},        {"roleid", c[6]},
                {"status", *status},    {"missed", *missed},
                {"unreadmessages", *unread}, {"homepageurl", c[10]},
                {"ver", c[11]},         {"blockedby", c[12]},
                {"extens", dbGetUserExtensions(c[0], extensionsPerUser)}};
}

ApiReply typeAheadReply(const Result<std::vector<Json>>& found) {
    if (!found) return apiStatus(500);
    return apiData(apiTable(Json(*found)));
}

}  // namespace

ApiReply httpMoreExtensionsResponse(const Json& request) {
    size_t total = extensionCount();
    Paging paging = pagingOf(request);
    auto rows = queryTraced(moreExtensionsSql, {extensionPageSize, paging.skip});
    if (!rows) return apiStatus(502);
    return pageReply(total, paging, extensionItems(*rows, moreExtensionsKeys));
}

ApiReply httpMoreMyContactExtensionsResponse(const Json& request) {
    auto username = jsonTextMember(request, "username");
    if (!username) return apiStatus(500);
    size_t total = extensionCount();
    Paging paging = pagingOf(request);
    auto rows = queryTraced(moreContactExtensionsSql, {*username, extensionPageSize, paging.skip});
    if (!rows) return apiStatus(502);
    return pageReply(total, paging, extensionItems(*rows, moreContactExtensionsKeys));
}

ApiReply httpMoreUsersResponse(const Json& request) {
    auto me = jsonTextMember(request, "me");
    if (!me) return apiStatus(500);
    size_t total = userCount();
    Paging paging = pagingOf(request);
    auto rows = queryTraced(moreUsersSql, {*me, *me, userPageSize, paging.skip});
    if (!rows) return apiStatus(502);
    Json items = Json::array();
    for (const DbRow& row : *rows)
        if (auto item = userItem(row)) items.push_back(std::move(*item));
    return pageReply(total, paging, std::move(items));
}

ApiReply httpTypeAheadContactsResponse(const std::string& q, const std::string& username) {
    return typeAheadReply(dbTypeAheadContacts(q, username));
}

ApiReply httpTypeAheadExtensionsResponse(const std::string& q, const std::string& username) {
    return typeAheadReply(dbTypeAheadExtensions(q, username));
}

ApiReply httpBlockUserResponse(const Json& request) {
    auto blockeduser = jsonTextMember(request, "blockeduser");
    auto blockedby = jsonTextMember(request, "blockedby");
    auto isblocked = jsonBoolMember(request, "isblocked");
    if (blockeduser && blockedby && isblocked) {
        // The app is told 200 whatever the store says; its own trace tells the rest.
        (void)dbUpsertBlockedUser(*blockedby, *blockeduser, *isblocked ? Blocking::Block : Blocking::Unblock);
    } else {
        Log(DEBUG, "httpBlockUserResponse: blockeduser, blockedby or isblocked missing or invalid");
    }
    return apiStatus(200);
}

ApiReply httpUnlistExtensionResponse(const Json& request) {
    auto username = jsonTextMember(request, "username");
    auto exten = jsonTextMember(request, "exten");
    if (!username || !exten) {
        Log(DEBUG, "httpUnlistExtensionResponse: username or exten missing or invalid");
        return apiStatus(200);
    }
    if (!dbRemoveExtensionFromMyContact(*exten, *username)) return apiStatus(500);
    return apiStatus(200);
}

std::vector<UserExtension> dbGetMyUserExtensions(const std::string& username, int limit) {
    // The table keeps no extension password, so the bindings come back without one.
    auto rows = queryTraced("SELECT extension, groupid FROM userextensions WHERE username = ? LIMIT ?",
                            {username, static_cast<long long>(limit)});
    std::vector<UserExtension> bindings;
    if (!rows) return bindings;
    for (const DbRow& row : *rows) {
        auto columns = readTextColumns(row, 2, "userextensions");
        if (!columns) continue;
        bindings.push_back(UserExtension{.Extension = (*columns)[0], .Groupid = (*columns)[1]});
    }
    return bindings;
}

std::vector<std::string> dbGetUserExtensions(const std::string& username, int limit) {
    auto rows = queryTraced("SELECT extension FROM userextensions WHERE username = ? LIMIT ?",
                            {username, static_cast<long long>(limit)});
    std::vector<std::string> numbers;
    if (!rows) return numbers;
    for (const DbRow& row : *rows)
        if (const auto& number = row.text(0)) numbers.push_back(*number);
    return numbers;
}
