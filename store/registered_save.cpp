// The save of `registered` to the database: every registration is written with one
// fresh version stamp, then rows with another stamp are deleted.
//
// Every REGISTER, UNREGISTER and AWAKE_STATUS saves the whole table, so saves are
// grouped: a caller waits for the first save that starts after it asked, and one
// save serves every caller waiting at that moment. Rows go out in multi-row
// statements of a few fixed sizes (so the prepared-statement cache stays small).
//
// The stamp has one-second resolution, and two saves within a second share it: a
// row written by the first and removed from memory before the second still carries
// the current stamp, which "ver <> stamp" does not catch. The saver therefore
// remembers which keys it wrote under the current stamp and deletes those missing
// from memory explicitly.
#include "store/registered.h"

#include "core/log.h"
#include "core/state.h"
#include "store/db.h"
#include "store/sql_trace.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

using namespace sqltrace;

namespace {

using RegistrationKey = std::pair<std::string, std::string>;  // (exten, device_token)

constexpr std::array<size_t, 5> chunkSizes = {500, 100, 20, 5, 1};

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
constexpr std::string_view deleteKeysHead = "DELETE FROM registered WHERE (exten, device_token) IN (";

std::string repeatJoined(std::string_view head, std::string_view item, size_t count, std::string_view tail) {
    std::string sql(head);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) sql += ", ";
        sql += item;
    }
    sql += tail;
    return sql;
}

const std::string& insertSql(size_t rows) {
    static const std::array<std::string, chunkSizes.size()> texts = [] {
        std::array<std::string, chunkSizes.size()> built;
        for (size_t i = 0; i < chunkSizes.size(); ++i)
            built[i] = repeatJoined(insertHead, insertRow, chunkSizes[i], insertTail);
        return built;
    }();
    for (size_t i = 0; i < chunkSizes.size(); ++i)
        if (chunkSizes[i] == rows) return texts[i];
    return texts.back();  // unreachable: callers pass one of chunkSizes
}

const std::string& deleteKeysSql(size_t keys) {
    static const std::array<std::string, chunkSizes.size()> texts = [] {
        std::array<std::string, chunkSizes.size()> built;
        for (size_t i = 0; i < chunkSizes.size(); ++i)
            built[i] = repeatJoined(deleteKeysHead, "(?, ?)", chunkSizes[i], ")");
        return built;
    }();
    for (size_t i = 0; i < chunkSizes.size(); ++i)
        if (chunkSizes[i] == keys) return texts[i];
    return texts.back();
}

// The largest fixed chunk that fits in what is left.
size_t nextChunk(size_t remaining) {
    for (size_t size : chunkSizes)
        if (size <= remaining) return size;
    return 1;
}

// Save coordination. `saving` is the saver's own lock: while it is set one save
// runs, and only that save touches `stamp` and `stampKeys`. It is taken before
// the state lock and never while the state lock is held.
struct Saver {
    std::mutex mutex;
    std::condition_variable finished;
    uint64_t requested = 0;  // tickets handed out
    uint64_t completed = 0;  // every ticket up to this one is served
    bool saving = false;
    Result<> lastOutcome;
    std::function<std::string()> stampSource;

    std::string stamp;                     // stamp of the latest save
    std::set<RegistrationKey> stampKeys;  // keys written under `stamp` that may still be stored
};

Saver& saver() {
    static Saver instance;
    return instance;
}

Result<> writeRows(Saver& s, const std::vector<WSRegister>& rows, const std::string& stamp) {
    size_t done = 0;
    while (done < rows.size()) {
        size_t count = nextChunk(rows.size() - done);
        DbParams params;
        params.reserve(count * 12);
        for (size_t i = done; i < done + count; ++i) {
            const WSRegister& r = rows[i];
            params.insert(params.end(), {r.Exten, r.Username, r.Device_Token, r.Device_Type, r.Remote_Addr,
                                         r.Contact_Name, r.Contact_Host, r.Contact_Transport,
                                         static_cast<long long>(r.Register_Status), r.Awake_Status, r.Date, stamp});
        }
        auto written = dbExec(insertSql(count), params);
        if (!written) {
            Log(DEBUG, "dbSaveRegistered FAILED:", written.error().message);
            return std::unexpected(written.error());
        }
        for (size_t i = done; i < done + count; ++i) s.stampKeys.emplace(rows[i].Exten, rows[i].Device_Token);
        done += count;
    }
    return {};
}

// Rows written earlier under the same stamp whose registrations have gone since.
Result<> deleteSameStampLeftovers(Saver& s, const std::set<RegistrationKey>& current) {
    std::vector<RegistrationKey> gone;
    for (const RegistrationKey& key : s.stampKeys)
        if (!current.contains(key)) gone.push_back(key);
    size_t done = 0;
    while (done < gone.size()) {
        size_t count = nextChunk(gone.size() - done);
        DbParams params;
        params.reserve(count * 2);
        for (size_t i = done; i < done + count; ++i) params.insert(params.end(), {gone[i].first, gone[i].second});
        auto deleted = dbExec(deleteKeysSql(count), params);
        if (!deleted) return std::unexpected(deleted.error());
        for (size_t i = done; i < done + count; ++i) s.stampKeys.erase(gone[i]);
        done += count;
    }
    return {};
}

Result<> runSave(Saver& s, const std::function<std::string()>& stampSource) {
    std::string stamp = stampSource ? stampSource() : rfc3339Now();
    std::vector<WSRegister> rows;
    {
        auto lock = lockStateShared();
        rows = registeredLocked();
    }
    if (stamp != s.stamp) {
        s.stamp = stamp;
        s.stampKeys.clear();
    }
    traceStatement(std::string(insertHead) + "... (" + std::to_string(rows.size()) + " rows, ver " + stamp + ")");
    if (auto written = writeRows(s, rows, stamp); !written) return written;

    traceStatement(deleteStaleSql);
    if (auto deleted = dbExec(deleteStaleSql, {stamp}); !deleted) traceFailed(deleteStaleSql, deleted.error());

    std::set<RegistrationKey> current;
    for (const WSRegister& r : rows) current.emplace(r.Exten, r.Device_Token);
    // On failure the leftovers stay in stampKeys and the next save tries again.
    if (auto deleted = deleteSameStampLeftovers(s, current); !deleted)
        traceFailed(deleteKeysHead, deleted.error());
    return {};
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

Result<> dbSaveRegistered() {
    Saver& s = saver();
    std::unique_lock lock(s.mutex);
    uint64_t ticket = ++s.requested;
    while (s.completed < ticket) {
        if (s.saving) {
            s.finished.wait(lock);
            continue;
        }
        // Lead one save for every ticket handed out so far: its snapshot is taken
        // after all of them asked, so it holds their changes.
        s.saving = true;
        uint64_t covered = s.requested;
        std::function<std::string()> stampSource = s.stampSource;
        lock.unlock();
        Result<> outcome = runSaveGuarded(s, stampSource);
        lock.lock();
        s.saving = false;
        s.completed = covered;
        s.lastOutcome = std::move(outcome);
        s.finished.notify_all();
    }
    return s.lastOutcome;
}

void setRegisteredStampSource(std::function<std::string()> source) {
    Saver& s = saver();
    std::lock_guard lock(s.mutex);
    s.stampSource = std::move(source);
}
