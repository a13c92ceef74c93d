// The hand-over of a WebSocket upgrade on "/ws" from the HTTPS listener to the hub.
#pragma once

#include "net/connection_slot.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <functional>
#include <string>

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// What the hub receives: the TLS stream (its executor is the connection's strand, its
// time-out already cleared), the upgrade request, still unanswered, the TCP peer (an
// IPv4 peer as an IPv4 endpoint, even on the dual-stack socket), the connection's
// place under the listener's caps, which the hub keeps for as long as the TLS session,
// and what the listener had already read past the request: the app's first frames
// when it sent them without waiting for the 101, which come before anything still in
// the stream.
struct WebSocketUpgrade {
    TlsStream stream;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::asio::ip::tcp::endpoint remote;
    ConnectionSlot slot;
    std::string alreadyRead;
};

// Called on the connection's strand, so it must not block: it starts the WebSocket
// handshake and owns the connection from then on.
using WebSocketHandler = std::function<void(WebSocketUpgrade)>;

// Until a handler is set, "/ws" is served by the route table like any other path.
void setWebSocketHandler(WebSocketHandler handler);
WebSocketHandler webSocketHandler();

// The peer as host:port text, an IPv6 host in brackets: "203.0.113.7:50412",
// "[2001:db8::5]:50412".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);
