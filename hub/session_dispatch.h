// What the connection sessions share with the hub: handing a received message to its
// handler, the limits every connection lives by, and the frames the hub sends on its own.
#pragma once

#include "hub/ws_hub.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Handles one message of a connection on a worker; the handler may wait (for the
// database, for the PBX). `next` runs exactly once when the handler has finished, on
// whatever thread finished it. A connection hands over its next message only then,
// so its messages are handled one at a time, in order.
void handleReadMessage(const WsConn& conn, std::shared_ptr<const std::string> text, FrameType type,
                       std::function<void()> next);

// The largest message an app may send. App messages are a few KB; this admits a 1 MB
// one with room for its envelope while bounding what a message's parsed tree costs
// (a few tens of MB at worst, on each worker that parses one).
constexpr std::size_t wsMessageLimit = (1u << 20) + (64u << 10);

// What a connection may have waiting to be sent. A reader that stops reading while
// broadcasts flow is closed once either is passed; the others are not held up by it.
constexpr std::size_t wsSendQueueFrameLimit = 4096;
constexpr std::size_t wsSendQueueByteLimit = 8u << 20;

// A connection whose peer sends faster than it takes our frames (a ping flood from a
// client that never reads) is not read while this many frames wait to go out.
constexpr std::size_t wsSendBacklogReadPause = 64;

// Messages received while an earlier one is still handled wait in the connection's
// inbox; when it is full, reading stops until the handler has finished.
constexpr std::size_t wsInboxMessageLimit = 8;
constexpr std::size_t wsInboxByteLimit = wsMessageLimit;

// The server pings every connection `interval` after it last heard a pong (or
// connected) and closes one whose pong has not come back `timeout` after the ping.
struct KeepAlive {
    std::chrono::milliseconds interval{30000};  // zero: no pings
    std::chrono::milliseconds timeout{30000};
};
KeepAlive keepAliveSettings();

// The messages of one connection waiting for their turn. Not locked: the session
// guards it with its own lock.
class MessageInbox {
public:
    struct Message {
        std::shared_ptr<const std::string> text;
        FrameType type = FrameType::Text;
    };

    // A message arrived: returns it when it is to be handled now (none is under way);
    // otherwise it waits for finished().
    std::optional<Message> arrive(Message message);
    // The handler of the current message has returned: the next message to handle.
    std::optional<Message> finished();
    // Reading stops while this holds.
    bool full() const { return waiting_.size() >= wsInboxMessageLimit || waitingBytes_ >= wsInboxByteLimit; }
    // Drops what waits (the connection ended); returns how many were dropped.
    std::size_t drop();

private:
    std::vector<Message> waiting_;  // a vector: an empty one costs an idle connection nothing
    std::size_t waitingBytes_ = 0;
    bool handling_ = false;
};

// The frame every new connection gets first.
inline const std::string& firstPingText() {
    static const std::string text = R"({"type":"PING"})";
    return text;
}
