// A "/ws" connection over our own TLS stream, framed by the hub itself. One lock per
// connection orders everything done with its TLS session: the read loop, the writes
// of any thread, the close. A frame to an idle connection is encrypted and sent by the
// thread that sends it, so a broadcast to thousands of connections costs no hand-over
// per connection; only a socket that is full waits on the I/O threads.
#pragma once

#include "hub/lean_tls_stream.h"
#include "net/connection_slot.h"

#include <string>

// Starts the session of an accepted connection: lists it in `clients`, sends the first
// PING and runs its read loop until it ends. The session keeps the connection's place
// under the listener's caps until its TLS session is freed.
void startLeanSession(LeanTlsStream&& stream, std::string remote, ConnectionSlot slot);
