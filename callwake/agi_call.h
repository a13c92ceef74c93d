// One call the PBX hands us over FastAGI, from its environment block to the close: the
// state machine that alerts the callee's devices, holds the caller (ringing) until a
// contact registers, dials it and ends the call the way its outcome asks.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>

// Serves the accepted connection (its executor a strand of the I/O threads) until the
// call is over; returns at once. `released` runs when the connection is gone.
void serveAgiCall(boost::asio::ip::tcp::socket socket, std::function<void()> released);
