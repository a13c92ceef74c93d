#include "ami/contact_status.h"

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "core/workers.h"

#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* contactStatusFile = "contactstatus.json";

// Both outlive static destruction: a queued write may still run on a worker while the
// process exits.
std::map<std::string, ContactStatusHeaders>& contactstatusmaptable =
    *new std::map<std::string, ContactStatusHeaders>;  // guarded by the state lock
std::mutex& fileMutex = *new std::mutex;  // writers in turn, so an older copy never replaces a newer one

// The queued write: an event marks the table dirty and queues one job on the workers
// unless one already waits; the job writes at most once per contactStatusWriteInterval.
struct PendingWrite {
    std::mutex mutex;
    bool dirty = false;   // the table holds changes the file lacks
    bool queued = false;  // a job waits to write them
    Clock::time_point lastStart{};
};

PendingWrite& pending() {
    static auto* instance = new PendingWrite;  // used by worker jobs until the process ends
    return *instance;
}

// With fileMutex held: writes the table if it changed since the last write began.
Result<> writeIfDirtyLocked() {
    PendingWrite& p = pending();
    {
        std::lock_guard lock(p.mutex);
        if (!p.dirty) return {};
        p.dirty = false;
        p.lastStart = Clock::now();
    }
    std::map<std::string, ContactStatusHeaders> copy;
    {
        auto lock = lockStateShared();
        copy = contactstatusmaptable;
    }
    auto written = replaceFile(contactStatusFile, encodeJson(Json(copy)), 0644);
    if (!written) logRed("writeFileAMIContactStatus: " + written.error().message);
    return written;
}

void writeQueuedJob() {
    PendingWrite& p = pending();
    Clock::time_point due;
    {
        std::lock_guard lock(p.mutex);
        due = p.lastStart + contactStatusWriteInterval;
    }
    std::this_thread::sleep_until(due);
    {
        // From here on a change queues the next job: this one may already have copied.
        std::lock_guard lock(p.mutex);
        p.queued = false;
    }
    std::lock_guard order(fileMutex);
    (void)writeIfDirtyLocked();
}

}  // namespace

void readFileAMIContactStatus() {
    // A write still queued lands first, so the table is never replaced by an older file.
    (void)settleContactStatusFile();
    std::map<std::string, ContactStatusHeaders> loaded;
    auto text = readWholeFile(contactStatusFile);
    if (!text) {
        Log(DEBUG, "readFileAMIContactStatus:", text.error().message);
    } else {
        auto parsed = parseJson(*text);
        if (!parsed || !parsed->is_object()) {
            Log(DEBUG, "readFileAMIContactStatus:", contactStatusFile, "is not a JSON object");
        } else {
            for (const auto& [aor, headers] : parsed->items()) {
                if (!headers.is_object()) continue;
                ContactStatusHeaders table;
                for (const auto& [name, value] : headers.items())
                    if (value.is_string()) table[name] = value.get<std::string>();
                loaded[aor] = std::move(table);
            }
        }
    }
    auto lock = lockStateExclusive();
    contactstatusmaptable = std::move(loaded);
}

void writeFileAMIContactStatus() {
    PendingWrite& p = pending();
    {
        std::lock_guard lock(p.mutex);
        p.dirty = true;
        if (p.queued) return;
        p.queued = true;
    }
    postToWorkers(writeQueuedJob);
}

Result<> settleContactStatusFile() {
    std::lock_guard order(fileMutex);
    return writeIfDirtyLocked();
}

void storeContactStatus(const std::string& aor, const ContactStatusHeaders& headers) {
    auto lock = lockStateExclusive();
    contactstatusmaptable[aor] = headers;
}

std::optional<ContactStatusHeaders> findContactStatus(const std::string& aor) {
    auto lock = lockStateShared();
    auto it = contactstatusmaptable.find(aor);
    if (it == contactstatusmaptable.end()) return std::nullopt;
    return it->second;
}
