/*
 * Counts open connections in one table for the whole process, in total and by host, under a single
 * mutex. take() checks the caps and adds the connection within one hold of that mutex, so two
 * callers cannot both get the last place. The slot it returns points at the host's key in the
 * table; markWebSocket() ends its share of the HTTP count, and release() gives back the rest. A
 * host's entry is erased with its last slot, so the key outlives the slots that point at it.
 */
#include "net/connection_slot.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

struct HostCount {
    int all = 0;
    int http = 0;  // of `all`, those not yet WebSockets
};

struct ConnectionTable {
    std::mutex mutex;
    int total = 0;
    std::unordered_map<std::string, HostCount> byHost;  // nodes stay put, so slots point at their keys
};

ConnectionTable& connectionTable() {
    // Never destroyed: a connection may end while the process exits.
    static ConnectionTable* table = new ConnectionTable;
    return *table;
}

}  // namespace

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : host_(std::exchange(other.host_, nullptr)), webSocket_(other.webSocket_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        host_ = std::exchange(other.host_, nullptr);
        webSocket_ = other.webSocket_;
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
    // Cleared after the look-up that reads it and before the erase below, which may free the
    // string it points at.
    host_ = nullptr;
    if (it == table.byHost.end()) return;
    // A WebSocket's share of this count was already given back in markWebSocket; taking it off
    // twice would let the host exceed its HTTP cap.
    if (!webSocket_) --it->second.http;
    if (--it->second.all <= 0) table.byHost.erase(it);
}

void ConnectionSlot::markWebSocket() {
    if (!host_ || webSocket_) return;
    ConnectionTable& table = connectionTable();
    std::lock_guard lock(table.mutex);
    webSocket_ = true;
    if (auto it = table.byHost.find(*host_); it != table.byHost.end()) --it->second.http;
}

ConnectionSlot ConnectionSlot::take(const std::string& host, const ConnectionCaps& caps) {
    ConnectionTable& table = connectionTable();
    std::lock_guard lock(table.mutex);
    if (table.total >= caps.total) return {};
    // A new host starts from zero counts, so one test serves new and known hosts. If it is
    // refused, the fresh entry goes again, since no slot would be left to erase it.
    auto [it, added] = table.byHost.try_emplace(host);
    if (it->second.all >= caps.perHost || it->second.http >= caps.httpPerHost) {
        if (added) table.byHost.erase(it);
        return {};
    }
    ++it->second.all;
    ++it->second.http;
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
    return it == table.byHost.end() ? 0 : it->second.all;
}
