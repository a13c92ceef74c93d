#include "api/directory.h"

#include "core/log.h"
#include "store/directory_changes.h"
#include "store/directory_rows.h"
#include "store/extensions.h"
#include "store/userextensions.h"
#include "store/users.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace {

// Rows per page, as the apps page through them.
constexpr long long extensionPageSize = 200;
constexpr long long userPageSize = 100;
// Extension numbers listed per user on a user page.
constexpr int extensionsPerUser = 10;

// An extension bound twice, or registered from two kinds of device, has several rows.
// The named extensions' page adds whether the extension may be blocked, unlisted and
// dialled.
enum class ExtensionPage { All, Named };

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

// A row as a page item, the display name cleaned up.
Json extensionItem(const DirectoryExtension& e, ExtensionPage page) {
    Json item = {{"number", e.number},     {"username", e.username}, {"name", e.name},
                 {"photo", e.photo},       {"displayname", displaynameWithoutBrackets(e.displayname)},
                 {"status", e.status},     {"contacts", e.contacts}, {"source", e.source},
                 {"devicetype", e.devicetype}, {"public", e.isPublic}};
    if (page == ExtensionPage::Named) {
        item["canblock"] = e.canblock;
        item["canunlist"] = e.canunlist;
        item["candial"] = e.candial;
    }
    return item;
}

// The rows that can be read as page items; the others are not listed.
Json extensionItems(const ReadRows<DirectoryExtension>& rows, ExtensionPage page) {
    Json items = Json::array();
    for (const Result<DirectoryExtension>& row : rows)
        if (row) items.push_back(extensionItem(*row, page));
    return items;
}

Json userItem(const DirectoryUser& d) {
    const User& u = d.user;
    return Json{{"username", u.Username},     {"email", ""},
                {"name", u.Name},             {"firstname", u.Firstname},
                {"lastname", u.Lastname},     {"phonenumber", u.Phonenumber},
                {"photo", u.Photo},           {"roleid", u.Roleid},
                {"status", u.Status},         {"missed", u.Missed},
                {"unreadmessages", u.Unreadmessages}, {"homepageurl", u.Homepageurl},
                {"ver", u.Ver},               {"blockedby", d.blockedby},
                {"extens", dbGetUserExtensions(u.Username, extensionsPerUser)}};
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

Result<std::vector<std::string>> encodedRows(const Result<ReadRows<DirectoryExtension>>& rows, ExtensionPage page) {
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() > snapshotRowLimit) return fail("the directory has more rows than a snapshot holds");
    std::vector<std::string> encoded;
    encoded.reserve(rows->size());
    for (const Result<DirectoryExtension>& row : *rows)
        encoded.push_back(row ? encodeJson(extensionItem(*row, page)) : std::string());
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
    auto rows = dbDirectoryExtensions(RowPage{extensionPageSize, paging.skip});
    if (!rows) return apiStatus(502);
    return pageReply(total, paging, extensionItems(*rows, ExtensionPage::All));
}

ApiReply httpMoreMyContactExtensionsResponse(const Json& request) {
    auto username = jsonTextMember(request, "username");
    if (!username) return apiStatus(500);
    size_t total = extensionCount();
    Paging paging = pagingOf(request);
    auto rows = dbNamedDirectoryExtensions(*username, RowPage{extensionPageSize, paging.skip});
    if (!rows) return apiStatus(502);
    return pageReply(total, paging, extensionItems(*rows, ExtensionPage::Named));
}

ApiReply httpMoreUsersResponse(const Json& request) {
    auto me = jsonTextMember(request, "me");
    if (!me) return apiStatus(500);
    size_t total = userCount();
    Paging paging = pagingOf(request);
    auto rows = dbDirectoryUsers(*me, userPageSize, paging.skip);
    if (!rows) return apiStatus(502);
    Json items = Json::array();
    for (const DirectoryUser& user : *rows) items.push_back(userItem(user));
    return pageReply(total, paging, std::move(items));
}

Result<> rebuildDirectorySnapshot() {
    auto snapshot = std::make_shared<DirectorySnapshot>();
    // Taken before the statements: a change that lands while they run moves it again.
    snapshot->generation = directoryGeneration();
    snapshot->taken = std::chrono::steady_clock::now();
    auto extensions = encodedRows(dbDirectoryExtensions(std::nullopt), ExtensionPage::All);
    if (!extensions) return std::unexpected(extensions.error());
    auto contacts = encodedRows(dbNamedDirectoryExtensions(std::string(), std::nullopt), ExtensionPage::Named);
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
