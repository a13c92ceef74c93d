#include "api/directory.h"

#include "core/log.h"
#include "store/db.h"
#include "store/directory_changes.h"
#include "store/extensions.h"
#include "store/sql_trace.h"
#include "store/users.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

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
const std::string moreExtensionsHead =
    "SELECT p.number, p.username, IFNULL(u.name, ''), IFNULL(u.photo, ''), e.displayname, e.status, e.contacts, "
    "e.source, p.devicetype, e.public "
    "FROM (SELECT DISTINCT e.number, IFNULL(ue.username, '') AS username, IFNULL(r.device_type, '') AS devicetype "
    "FROM extensions e "
    "LEFT JOIN userextensions ue ON ue.extension = e.number "
    "LEFT JOIN registered r ON r.exten = e.number";
const std::string moreExtensionsTail =
    ") p "
    "JOIN extensions e ON e.number = p.number "
    "LEFT JOIN users u ON u.username = p.username";
const std::string moreExtensionsSql = moreExtensionsHead + " LIMIT ? OFFSET ?" + moreExtensionsTail;
// Every row at once, in the order the pages list them: the outer joins are kept in the
// order of the paged statement (each page row, then its extension and user) so that the
// rows come in the order of the distinct selection, as the pages do.
const std::string allExtensionsSql =
    "SELECT STRAIGHT_JOIN" + moreExtensionsHead.substr(std::string_view("SELECT").size()) + moreExtensionsTail;
constexpr const char* moreExtensionsKeys[] = {"number", "username", "name",    "photo",      "displayname",
                                              "status", "contacts", "source", "devicetype", "public"};

// The named extensions, reachable ones first, each group by display name. The caller's
// contact rows are joined but contribute nothing. Rows alike in state and name (the
// rows of one extension, extensions of one name) follow in number, user and device
// type: left to the database, their order changed with the page's offset, so a page
// could repeat a row of the one before and leave another out.
const std::string allContactExtensionsSql =
    "SELECT DISTINCT e.number, IFNULL(ue.username, ''), IFNULL(u.name, ''), IFNULL(u.photo, ''), "
    "IFNULL(e.displayname, '') AS shown, e.status AS state, e.contacts, e.source, IFNULL(r.device_type, ''), "
    "e.public, e.canblock, e.canunlist, e.candial "
    "FROM extensions e "
    "LEFT JOIN userextensions ue ON ue.extension = e.number "
    "LEFT JOIN users u ON u.username = ue.username "
    "LEFT JOIN registered r ON r.exten = e.number "
    "LEFT JOIN mycontacts mc ON mc.number = e.number AND mc.username = ? "
    "WHERE e.displayname IS NOT NULL AND e.displayname <> '' "
    "ORDER BY state = 'Reachable' DESC, shown ASC, e.number ASC, 2 ASC, 9 ASC";
const std::string moreContactExtensionsSql = allContactExtensionsSql + " LIMIT ? OFFSET ?";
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

// A result row keyed as given, the display name cleaned up; nothing when the row cannot
// be read.
template <size_t N>
std::optional<Json> extensionItem(const DbRow& row, const char* const (&keys)[N]) {
    auto columns = readTextColumns(row, N, "extensions");
    if (!columns) return std::nullopt;
    (*columns)[displaynameColumn] = displaynameWithoutBrackets(std::move((*columns)[displaynameColumn]));
    Json item = Json::object();
    for (size_t i = 0; i < N; ++i) item[keys[i]] = std::move((*columns)[i]);
    return item;
}

template <size_t N>
Json extensionItems(const DbRows& rows, const char* const (&keys)[N]) {
    Json items = Json::array();
    for (const DbRow& row : rows)
        if (auto item = extensionItem(row, keys)) items.push_back(std::move(*item));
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

// ---- Pages from a snapshot ----
//
// The two extension pages do not depend on the caller, so every page of them is cut
// from one copy of all their rows, taken with the paged statements run without a
// limit and each row encoded in advance. A background thread takes a new copy when the
// directory's generation has moved; requests never wait for it and are answered from
// the copy in hand meanwhile.

// A copy for a directory larger than this would cost more memory than the pages save;
// such a directory is paged by the statements.
constexpr size_t snapshotRowLimit = 500'000;
// How often the thread looks at the generation, and the least time between two copies
// while the directory keeps changing (registrations and contact states change it many
// times a second): a change shows in the pages within about the sum of the two and
// the time a copy takes.
constexpr auto snapshotPollInterval = std::chrono::milliseconds(50);
constexpr auto snapshotMinInterval = std::chrono::milliseconds(500);
constexpr auto snapshotRetryInterval = std::chrono::seconds(2);
// Rows changed around this server (by hand, by a restore) move no generation: a copy
// this old is taken again whatever the generation says.
constexpr auto snapshotMaxAge = std::chrono::seconds(60);

// The page items of every result row in order; an empty text stands for a row that
// cannot be read, which keeps its place but is not listed, as on the paged statement.
struct DirectorySnapshot {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point taken;
    std::vector<std::string> extensions;
    std::vector<std::string> contactExtensions;
};

std::mutex snapshotMutex;
std::shared_ptr<const DirectorySnapshot> snapshotInHand;

std::shared_ptr<const DirectorySnapshot> currentSnapshot() {
    std::lock_guard lock(snapshotMutex);
    return snapshotInHand;
}

template <size_t N>
Result<std::vector<std::string>> encodedRows(const std::string& sql, const DbParams& params,
                                             const char* const (&keys)[N]) {
    auto rows = queryTraced(sql, params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() > snapshotRowLimit) return fail("the directory has more rows than a snapshot holds");
    std::vector<std::string> encoded;
    encoded.reserve(rows->size());
    for (const DbRow& row : *rows) {
        auto item = extensionItem(row, keys);
        encoded.push_back(item ? encodeJson(*item) : std::string());
    }
    return encoded;
}

// The reply text of a page reply holding the snapshot's rows from `skip` on, as
// encodeApiReply writes it.
std::string encodedPage(const std::vector<std::string>& rows, size_t total, const Paging& paging) {
    const size_t first = std::min(static_cast<size_t>(paging.skip), rows.size());
    const size_t end = first + std::min(static_cast<size_t>(extensionPageSize), rows.size() - first);
    size_t length = 64;
    for (size_t i = first; i < end; ++i) length += rows[i].size() + 1;
    std::string text;
    text.reserve(length);
    text += R"({"data":{"items":[)";
    bool any = false;
    for (size_t i = first; i < end; ++i) {
        if (rows[i].empty()) continue;
        if (any) text += ',';
        text += rows[i];
        any = true;
    }
    text += R"(],"page_num":)";
    text += std::to_string(paging.pageNum);
    text += R"(,"total":)";
    text += std::to_string(total);
    text += "},\"statusCode\":200}\n";
    return text;
}

std::optional<std::string> snapshotPage(const std::vector<std::string> DirectorySnapshot::*rows, const Json& request) {
    auto snapshot = currentSnapshot();
    Paging paging = pagingOf(request);
    // A negative skip is the statement's to refuse.
    if (!snapshot || paging.skip < 0) return std::nullopt;
    return encodedPage((*snapshot).*rows, extensionCount(), paging);
}

void keepSnapshotCurrent() {
    for (;;) {
        auto snapshot = currentSnapshot();
        if (snapshot && snapshot->generation == directoryGeneration() &&
            std::chrono::steady_clock::now() - snapshot->taken < snapshotMaxAge) {
            std::this_thread::sleep_for(snapshotPollInterval);
            continue;
        }
        auto rebuilt = rebuildDirectorySnapshot();
        if (!rebuilt) Log(DEBUG, "directory snapshot:", rebuilt.error().message);
        std::this_thread::sleep_for(rebuilt ? snapshotMinInterval : snapshotRetryInterval);
    }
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

Result<> rebuildDirectorySnapshot() {
    auto snapshot = std::make_shared<DirectorySnapshot>();
    // Taken before the statements: a change that lands while they run moves it again.
    snapshot->generation = directoryGeneration();
    snapshot->taken = std::chrono::steady_clock::now();
    auto extensions = encodedRows(allExtensionsSql, {}, moreExtensionsKeys);
    if (!extensions) return std::unexpected(extensions.error());
    auto contacts = encodedRows(allContactExtensionsSql, {std::string()}, moreContactExtensionsKeys);
    if (!contacts) return std::unexpected(contacts.error());
    snapshot->extensions = std::move(*extensions);
    snapshot->contactExtensions = std::move(*contacts);
    Log(DEBUG, "directory snapshot:", snapshot->extensions.size(), "extension rows,",
        snapshot->contactExtensions.size(), "contact rows, generation", snapshot->generation);
    std::shared_ptr<const DirectorySnapshot> previous;
    {
        std::lock_guard lock(snapshotMutex);
        previous = std::exchange(snapshotInHand, std::move(snapshot));
    }
    return {};  // the previous copy is freed here, outside the lock, by its last reader
}

void dropDirectorySnapshot() {
    std::shared_ptr<const DirectorySnapshot> previous;
    std::lock_guard lock(snapshotMutex);
    previous = std::exchange(snapshotInHand, nullptr);
}

void startDirectorySnapshots() {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(keepSnapshotCurrent).detach(); });
}

std::optional<std::string> encodedMoreExtensionsPage(const Json& request) {
    return snapshotPage(&DirectorySnapshot::extensions, request);
}

std::optional<std::string> encodedMoreMyContactExtensionsPage(const Json& request) {
    if (!jsonTextMember(request, "username")) return std::nullopt;
    return snapshotPage(&DirectorySnapshot::contactExtensions, request);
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
