// What the connection sessions share with the hub: handing a received message to its
// handler, and the frames the hub sends on its own.
#pragma once

#include "core/log.h"
#include "hub/ws_hub.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>

// Handles one message of a connection's read loop on a worker; the handler may wait
// (for the database, for the PBX). `next` runs exactly once when the handler has
// finished, on whatever thread finished it: the read loop goes on from there.
void handleReadMessage(const WsConn& conn, std::shared_ptr<const std::string> text, FrameType type,
                       std::function<void()> next);

// Large messages are taken in several reads; this only stops a peer from making the
// server buffer without bound.
constexpr std::size_t wsMessageLimit = 16 * 1024 * 1024;

// The frame every new connection gets first.
inline const std::string& firstPingText() {
    static const std::string text = R"({"type":"PING"})";
    return text;
}

// How long sendAndWait waits for its frame to be written.
constexpr auto sendWaitLimit = std::chrono::seconds(10);

// sendAndWait of a session: `queue` queues the frame with the callback its write
// settles; waits at most sendWaitLimit for it.
template <class Queue>
bool queueAndWait(const std::string& remote, Queue queue) {
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> written = outcome->get_future();
    queue([outcome](bool ok) { outcome->set_value(ok); });
    if (written.wait_for(sendWaitLimit) != std::future_status::ready) {
        Log(DEBUG, "ws: write to", remote, "did not finish in time");
        return false;
    }
    return written.get();
}
