// The save of `registered` to the database.
//
// Every REGISTER, UNREGISTER and AWAKE_STATUS saves the table, so saves are grouped:
// a caller waits for the first save that starts after it asked, and one save serves
// every caller waiting at that moment. Rows go out in multi-row statements of a few
// fixed sizes (so the prepared-statement cache stays small).
//
// This knowingly differs from a plain version-stamp save (every row rewritten under one
// stamp, then the rows of other stamps deleted), which costs a write of the whole table
// per REGISTER: with thousands of apps that does not scale.
//
// The saver remembers what it last stored of each row, so a save writes only the rows
// that changed since, under the save's version stamp, and deletes the rows whose
// registrations left memory by their key. A row therefore carries the stamp of the
// save that last wrote it. Now and then a full save rewrites every row under one stamp
// and deletes the rows of any other stamp, which also removes rows this process never
// wrote: the first save on a database, one every ten minutes, and one on request.
//
// Deleting by key also covers two saves within one second: the stamp has one-second
// resolution, so a row written by the first and removed before the second carries
// the current stamp, which "ver <> stamp" would not catch.

#include "store/registered.h"

#include "core/log.h"
#include "core/state.h"
#include "core/workers.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/sql_trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

using namespace sqltrace;

namespace {

constexpr std::array<size_t, 5> chunkSizes = {500, 100, 20, 5, 1};
constexpr auto fullSaveInterval = std::chrono::minutes(10);

constexpr std::string_view insertHead =
    "INSERT INTO registered (exten, username, device_token, device_type, remote_addr, contact_name, "
    "contact_host, contact_transport, register_status, awake_status, date, ver) VALUES ";
constexpr std::string_view insertRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The row replaces the stored one as a whole: name and photo are never stored.
constexpr std::string_view insertTail =
    " ON DUPLICATE KEY UPDATE username = VALUES(username), device_type = VALUES(device_type), "
    "remote_addr = VALUES(remote_addr), contact_name = VALUES(contact_name), "
    "contact_host = VALUES(contact_host), contact_transport = VALUES(contact_transport), "
    "register_status = VALUES(register_status), awake_status = VALUES(awake_status), date = VALUES(date), "
    "ver = VALUES(ver), name = NULL, photo = NULL";
constexpr std::string_view deleteStaleSql = "DELETE FROM registered WHERE ver <> ?";
// Equality pairs joined by OR, so that each key is found through the primary key.
constexpr std::string_view deleteKeysHead = "DELETE FROM registered WHERE ";
constexpr std::string_view deleteKeysItem = "(exten = ? AND device_token = ?)";

std::string repeatJoined(std::string_view head, std::string_view item, std::string_view separator, size_t count,
                         std::string_view tail) {
    std::string sql(head);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) sql += separator;
        sql += item;
    }
    sql += tail;
    return sql;
}

size_t chunkIndex(size_t rows) {
    for (size_t i = 0; i < chunkSizes.size(); ++i)
        if (chunkSizes[i] == rows) return i;
    return chunkSizes.size() - 1;  // unreachable: callers pass one of chunkSizes
}

// One statement text per chunk size.
std::array<std::string, chunkSizes.size()> textsForEachChunk(std::string_view head, std::string_view item,
                                                              std::string_view separator, std::string_view tail) {
    std::array<std::string, chunkSizes.size()> built;
    for (size_t i = 0; i < chunkSizes.size(); ++i) built[i] = repeatJoined(head, item, separator, chunkSizes[i], tail);
    return built;
}

const std::string& insertSql(size_t rows) {
    static const auto texts = textsForEachChunk(insertHead, insertRow, ", ", insertTail);
    return texts[chunkIndex(rows)];
}

const std::string& deleteKeysSql(size_t keys) {
    static const auto texts = textsForEachChunk(deleteKeysHead, deleteKeysItem, " OR ", "");
    return texts[chunkIndex(keys)];
}

// remote_addr holds 24 characters, fewer than the address text of many IPv6 peers
// ("[2001:db8:85a3::8a2e:370:7334]:50412"): the stored copy is cut, so such a row never
// fails the save; memory keeps the whole text that messaging compares with live
// connections. After a restart the stored text only records where a device was.
std::string storedRemoteAddr(const std::string& text) { return text.substr(0, registeredRemoteAddrWidth); }

// The largest fixed chunk that fits in what is left.
size_t nextChunk(size_t remaining) {
    for (size_t size : chunkSizes)
        if (size <= remaining) return size;
    return 1;
}

// The written columns of a row other than its key and stamp.
struct StoredColumns {
    std::string username, deviceType, remoteAddr, contactName, contactHost, contactTransport, awakeStatus, date;
    int registerStatus = 0;
};

bool storedAs(const WSRegister& r, const StoredColumns& c) {
    return r.Register_Status == c.registerStatus && r.Date == c.date && r.Remote_Addr == c.remoteAddr &&
           r.Awake_Status == c.awakeStatus && r.Username == c.username && r.Device_Type == c.deviceType &&
           r.Contact_Name == c.contactName && r.Contact_Host == c.contactHost &&
           r.Contact_Transport == c.contactTransport;
}

// (exten, device_token), looked up without copying the strings.
struct KeyRef {
    std::string_view exten, token;
};
struct StoredKey {
    std::string exten, token;
    operator KeyRef() const { return {exten, token}; }
};
struct KeyHash {
    using is_transparent = void;
    size_t operator()(KeyRef key) const noexcept {
        size_t h = std::hash<std::string_view>{}(key.token);
        return h ^ (std::hash<std::string_view>{}(key.exten) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
struct KeyEqual {
    using is_transparent = void;
    bool operator()(KeyRef a, KeyRef b) const noexcept { return a.token == b.token && a.exten == b.exten; }
};

struct StoredRow {
    std::optional<StoredColumns> columns;  // nothing: a write of it failed, so what is stored is unknown
    uint64_t seenBy = 0;                   // the last save that found it in memory
};

// Every row this process wrote to the database and has not deleted since.
using StoredTable = std::unordered_map<StoredKey, StoredRow, KeyHash, KeyEqual>;

// Save coordination. `saving` is the saver's own lock: while it is set one thread
// runs saves, and only it touches the fields from `fullRequested` on. It is taken before the
// state lock and never while the state lock is held.
struct Waiter {
    uint64_t ticket;
    std::function<void(Result<>)> done;
};

struct Saver {
    std::mutex mutex;
    uint64_t requested = 0;  // tickets handed out
    uint64_t completed = 0;  // every ticket up to this one is served
    bool saving = false;
    std::vector<Waiter> waiting;  // callers whose save has not finished yet
    std::function<std::string()> stampSource;
    std::atomic<bool> fullRequested = false;
    std::atomic<bool> retryScheduled = false;

    StoredTable stored;
    uint64_t generation = 0;  // the database pool `stored` describes; 0 before the first save
    uint64_t saves = 0;
    size_t seenBySave = 0;  // entries of `stored` the current save found in memory or wrote
    std::chrono::steady_clock::time_point lastFullSave;
};

Saver& saver() {
    static Saver instance;
    return instance;
}

// Copies the row's columns into the strings `c` already has. A full save rewrites every
// row every ten minutes; fresh strings for all of them would be long-lived crumbs
// scattered through the save's short-lived buffers, pinning those pages in memory.
void assignColumns(StoredColumns& c, const WSRegister& r) {
    c.username = r.Username;
    c.deviceType = r.Device_Type;
    c.remoteAddr = r.Remote_Addr;
    c.contactName = r.Contact_Name;
    c.contactHost = r.Contact_Host;
    c.contactTransport = r.Contact_Transport;
    c.awakeStatus = r.Awake_Status;
    c.date = r.Date;
    c.registerStatus = r.Register_Status;
}

// `written`: whether the row's write took effect; if not, what is stored is unknown.
void remember(Saver& s, const WSRegister& r, bool written, uint64_t save) {
    auto it = s.stored.find(KeyRef{r.Exten, r.Device_Token});
    if (it == s.stored.end()) it = s.stored.emplace(StoredKey{r.Exten, r.Device_Token}, StoredRow{}).first;
    std::optional<StoredColumns>& columns = it->second.columns;
    if (!written)
        columns.reset();
    else
        assignColumns(columns ? *columns : columns.emplace(), r);
    if (it->second.seenBy != save) ++s.seenBySave;
    it->second.seenBy = save;
}

Result<> writeRows(Saver& s, const std::vector<WSRegister>& rows, const std::string& stamp, uint64_t save) {
    size_t done = 0;
    while (done < rows.size()) {
        size_t count = nextChunk(rows.size() - done);
        DbParams params;
        params.reserve(count * 12);
        for (size_t i = done; i < done + count; ++i) {
            const WSRegister& r = rows[i];
            params.insert(params.end(), {r.Exten, r.Username, r.Device_Token, r.Device_Type, storedRemoteAddr(r.Remote_Addr),
                                         r.Contact_Name, r.Contact_Host, r.Contact_Transport,
                                         static_cast<long long>(r.Register_Status), r.Awake_Status, r.Date, stamp});
        }
        auto written = dbExec(insertSql(count), params);
        if (!written) {
            Log(DEBUG, "dbSaveRegistered FAILED:", written.error().message);
            // A lost connection leaves it open whether the statement took effect: these
            // rows count as changed for the next save, or as rows to delete.
            for (size_t i = done; i < done + count; ++i) remember(s, rows[i], false, save);
            return std::unexpected(written.error());
        }
        for (size_t i = done; i < done + count; ++i) remember(s, rows[i], true, save);
        done += count;
    }
    return {};
}

// Deletes the stored rows that the current save did not find in memory.
Result<> deleteGoneRows(Saver& s, uint64_t save) {
    if (s.seenBySave == s.stored.size()) return {};  // every stored row is still in memory
    std::vector<StoredTable::iterator> gone;
    for (auto it = s.stored.begin(); it != s.stored.end(); ++it)
        if (it->second.seenBy != save) gone.push_back(it);
    size_t done = 0;
    while (done < gone.size()) {
        size_t count = nextChunk(gone.size() - done);
        DbParams params;
        params.reserve(count * 2);
        for (size_t i = done; i < done + count; ++i) params.insert(params.end(), {gone[i]->first.exten, gone[i]->first.token});
        auto deleted = dbExec(deleteKeysSql(count), params);
        if (!deleted) return std::unexpected(deleted.error());  // they stay remembered and go next time
        for (size_t i = done; i < done + count; ++i) s.stored.erase(gone[i]);
        done += count;
    }
    return {};
}

Result<> runSave(Saver& s, const std::function<std::string()>& stampSource) {
    std::string stamp = stampSource ? stampSource() : rfc3339Now();
    uint64_t generation = dbPoolGeneration();
    if (generation != s.generation) {
        // Another database (or the same one reopened): what was stored there is unknown.
        s.stored.clear();
        s.generation = generation;
        s.fullRequested = true;
    }
    auto now = std::chrono::steady_clock::now();
    bool full = s.fullRequested.exchange(false) || now - s.lastFullSave >= fullSaveInterval;
    uint64_t save = ++s.saves;
    s.seenBySave = 0;

    // Copies of the rows to write; the others are only marked as still in memory.
    std::vector<WSRegister> changed;
    {
        auto lock = lockStateShared();
        for (const WSRegister& r : registeredRowsLocked()) {
            auto it = s.stored.find(KeyRef{r.Exten, r.Device_Token});
            if (it != s.stored.end()) {
                if (it->second.seenBy != save) ++s.seenBySave;
                it->second.seenBy = save;
                if (!full && it->second.columns && storedAs(r, *it->second.columns)) continue;
            }
            changed.push_back(r);
        }
    }
    // Every save passes here: the trace text is only made when it is printed.
    if (!changed.empty() && logOn(DEBUG))
        traceStatement(std::string(insertHead) + "... (" + std::to_string(changed.size()) + " rows, ver " + stamp +
                       (full ? ", full save)" : ")"));
    if (auto written = writeRows(s, changed, stamp, save); !written) {
        if (full) s.fullRequested = true;
        return written;
    }

    if (full) {
        traceStatement(deleteStaleSql);
        if (auto deleted = dbExec(deleteStaleSql, {stamp}); !deleted) {
            traceFailed(deleteStaleSql, deleted.error());
            s.fullRequested = true;
        } else {
            s.lastFullSave = now;
        }
    }
    if (auto deleted = deleteGoneRows(s, save); !deleted) traceFailed(deleteKeysHead, deleted.error());
    return {};
}

// A save that failed (the database down, say) leaves rows that apps were told were
// registered only in memory; saves otherwise run only when an app asks for one, so the
// failed one is tried again after a while until one succeeds.
constexpr auto saveRetryDelay = std::chrono::seconds(5);

void scheduleRetry(Saver& s) {
    if (s.retryScheduled.exchange(true)) return;
    postToWorkers([] {
        std::this_thread::sleep_for(saveRetryDelay);
        saver().retryScheduled = false;
        Log(DEBUG, "dbSaveRegistered: trying the failed save again");
        dbSaveRegisteredThen([](Result<>) {});  // a failure schedules the next try
    });
}

Result<> runSaveGuarded(Saver& s, const std::function<std::string()>& stampSource) {
    try {
        return runSave(s, stampSource);
    } catch (const std::exception& e) {
        Log(DEBUG, "dbSaveRegistered FAILED:", e.what());
        return fail(std::string("save registrations: ") + e.what());
    }
}

}  // namespace

void dbSaveRegisteredThen(std::function<void(Result<>)> done) {
    Saver& s = saver();
    std::unique_lock lock(s.mutex);
    s.waiting.push_back(Waiter{++s.requested, std::move(done)});
    if (s.saving) return;  // the running save's thread starts another one for this ticket
    // This thread leads saves until no ticket is left: each covers every ticket handed
    // out before it took its snapshot, and so holds their changes.
    s.saving = true;
    while (s.completed < s.requested) {
        uint64_t covered = s.requested;
        std::function<std::string()> stampSource = s.stampSource;
        lock.unlock();
        Result<> outcome = runSaveGuarded(s, stampSource);
        if (!outcome) scheduleRetry(s);
        lock.lock();
        s.completed = covered;
        std::vector<Waiter> served;
        auto firstLater = std::stable_partition(s.waiting.begin(), s.waiting.end(),
                                                [covered](const Waiter& w) { return w.ticket <= covered; });
        std::move(s.waiting.begin(), firstLater, std::back_inserter(served));
        s.waiting.erase(s.waiting.begin(), firstLater);
        lock.unlock();
        for (Waiter& w : served) {
            try {
                w.done(outcome);
            } catch (const std::exception& e) {
                Log(ERROR, "dbSaveRegistered: a caller's continuation failed:", e.what());
            }
        }
        lock.lock();
    }
    s.saving = false;
}

Result<> dbSaveRegistered() {
    std::promise<Result<>> outcome;
    std::future<Result<>> saved = outcome.get_future();
    dbSaveRegisteredThen([&outcome](Result<> result) { outcome.set_value(std::move(result)); });
    return saved.get();
}

void requestFullRegisteredSave() { saver().fullRequested = true; }

void setRegisteredStampSource(std::function<std::string()> source) {
    Saver& s = saver();
    std::lock_guard lock(s.mutex);
    s.stampSource = std::move(source);
}
