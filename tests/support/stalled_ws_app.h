// An app that stops reading but keeps its connection open: it completes the WebSocket
// upgrade, may send messages (a REGISTER), and then, with a small receive window,
// sends pings until the server no longer takes them. From then on the server's frames
// to it cannot be written, as with an app whose owner stopped it reading on purpose.
// Nothing times the connection out on this side: it stays until the object goes.
#pragma once

#include "tests/support/raw_ws_app.h"

class StalledWsApp : public RawWsApp {
public:
    explicit StalledWsApp(unsigned short port);

    // Pings until the server stops taking them; true once it has (its frames to this
    // app then wait unsent).
    bool stall();
};
