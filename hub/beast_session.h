// A "/ws" connection that stays on Beast's WebSocket stream over the listener's TLS
// stream: the rare connection whose TLS session could not be taken out of Asio
// (the app's first bytes had already been read with the handshake).
#pragma once

#include "net/websocket_upgrade.h"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>

using AcceptedWebSocket = boost::beast::websocket::stream<TlsStream>;

// Starts the session of a connection whose handshake is done: lists it in `clients`,
// sends the first PING and runs its read loop until it ends. The session keeps the
// connection's place under the listener's caps until its TLS session is freed.
void startBeastSession(AcceptedWebSocket&& ws, std::string remote, ConnectionSlot slot);
