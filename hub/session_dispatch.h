// What the connection sessions share with the hub: handing a received message to its
// handler, and the frames the hub sends on its own.
#pragma once

#include "hub/ws_hub.h"

#include <cstddef>
#include <functional>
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
