/*
 * Keeps one process-wide tally of open connections, in total and per host, behind a single mutex.
 * Taking a slot checks both limits and raises both counts in one locked step; releasing it, by
 * destruction or by being assigned over, lowers them again. A slot whose host_ is null holds no
 * place.
 */
#include "core/connection_slot.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

struct ConnectionTable {
    std::mutex mutex;
    int total = 0;
    std::unordered_map<std::string, int> byHost;  // nodes stay put, so slots point at their keys
};

ConnectionTable& connectionTable() {
    // Never destroyed: a connection may end while the process exits.
    static ConnectionTable* table = new ConnectionTable;
    return *table;
}

}  // namespace

// The source is left null, so its destructor releases nothing and the connection stays counted
// once.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept : host_(std::exchange(other.host_, nullptr)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        host_ = std::exchange(other.host_, nullptr);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
    if (!host_) return;
    ConnectionTable& table = connectionTable();
    std::lock_guard lock(table.mutex);
    --table.total;
    auto it = table.byHost.find(*host_);
    host_ = nullptr;
    // Erasing at zero keeps only hosts with open connections in the map. It also destroys the key
    // host_ pointed at.
    if (it != table.byHost.end() && --it->second <= 0) table.byHost.erase(it);
}

ConnectionSlot ConnectionSlot::take(const std::string& host, int maxConnections, int maxPerHost) {
    ConnectionTable& table = connectionTable();
    std::lock_guard lock(table.mutex);
    if (table.total >= maxConnections) return {};
    auto [it, added] = table.byHost.try_emplace(host, 0);
    if (it->second >= maxPerHost) {
        // Reached only when maxPerHost is zero or less, since a new entry starts at 0.
        if (added) table.byHost.erase(it);
        return {};
    }
    ++it->second;
    ++table.total;
    return ConnectionSlot(&it->first);
}

int openConnectionCount() {
    ConnectionTable& table = connectionTable();
    std::lock_guard lock(table.mutex);
    return table.total;
}

int openConnectionCount(const std::string& host) {
    ConnectionTable& table = connectionTable();
    std::lock_guard lock(table.mutex);
    auto it = table.byHost.find(host);
    return it == table.byHost.end() ? 0 : it->second;
}
