// An app that completes the WebSocket upgrade and then neither reads nor answers
// anything: a dead peer, a stalled reader, or (with sendPings) a ping flood. Its frames
// to the server are written raw, masked with a zero key.
#pragma once

#include "tests/support/https_client.h"
#include "tests/support/raw_ws_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

class SilentWsApp {
public:
    explicit SilentWsApp(unsigned short port) {
        EXPECT_TRUE(tls_.open("127.0.0.1", port)) << tls_.error();
        EXPECT_TRUE(tls_.send(wsUpgradeRequest()));
    }
    // Sends `count` pings of 125 bytes each; false once the server no longer takes them.
    bool sendPings(int count) {
        std::string frames;
        const std::string payload(125, 'p');
        for (int i = 0; i < count; ++i) frames += maskedClientFrame(0x9, payload);
        return tls_.send(frames);
    }
    // A ping flood until the server stops taking it (true) or `rounds` of 1000 pings went in.
    bool floodUntilRefused(int rounds = 400) {
        for (int round = 0; round < rounds; ++round)
            if (!sendPings(1000)) return true;
        return false;
    }
    // True when the server has ended the connection (what it sent meanwhile is read away).
    bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(15)) {
        return tls_.readUntilClosed(wait).closed;
    }

private:
    TlsTestConnection tls_;
};
