/*
 * Asks each listed connection to close, then polls the client table every 20 ms until it is empty
 * or the deadline passes.
 */
#include "hub/going_away.h"

#include "core/log.h"
#include "hub/ws_hub.h"

#include <thread>

size_t closeAllClientsGoingAway(std::chrono::milliseconds wait) {
    std::vector<WSClient> clients = allClients();
    Log(DEBUG, "ws: closing", clients.size(), "connections: going away");
    for (const WSClient& client : clients) client.conn->goAway();
    clients.clear();  // our copies would keep the sessions alive
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t left = allClients().size();
    // With a zero wait the loop is skipped and the first count is returned.
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = allClients().size();
    }
    return left;
}
