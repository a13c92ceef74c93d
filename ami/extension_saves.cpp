/*
 * Callers put extension numbers into one shared set, and a single worker job drains it, reading
 * each extension from memory and writing it to the database. The set and the running flag change
 * under the same mutex, so a number added while the job winds down is either taken by that job or
 * starts a new one.
 */
#include "ami/extension_saves.h"

#include "core/log.h"
#include "core/workers.h"
#include "store/extensions.h"

#include <mutex>
#include <set>

namespace {

struct Waiting {
    std::mutex mutex;
    std::set<std::string> numbers;
    bool running = false;  // a job is storing; it takes the numbers named meanwhile too
};

Waiting& waiting() {
    static auto* instance = new Waiting;  // used by worker jobs until the process ends
    return *instance;
}

void storeWaiting() {
    Waiting& w = waiting();
    for (;;) {
        std::set<std::string> numbers;
        {
            std::lock_guard lock(w.mutex);
            if (w.numbers.empty()) {
                w.running = false;
                return;
            }
            // The swap empties the shared set, so the slow database writes run without the mutex.
            numbers.swap(w.numbers);
        }
        for (const std::string& number : numbers) {
            auto extension = findExtension(number);  // gone meanwhile: nothing to store
            if (!extension) continue;
            if (auto stored = dbUpsertExtension(DbContext::withTimeout(extensionSaveTimeout), *extension); !stored)
                Log(DEBUG, "saveExtensionSoon:", number, stored.error().message);
        }
    }
}

}  // namespace

void saveExtensionSoon(const std::string& number) {
    Waiting& w = waiting();
    {
        std::lock_guard lock(w.mutex);
        w.numbers.insert(number);
        if (w.running) return;
        w.running = true;
    }
    postToWorkers(storeWaiting);
}
