#pragma once
// A connected loopback pair for tests of what is done with an accepted socket: the client is a
// plain Asio socket, the accepted side a ConnectionSocket set up as the service's accepted
// sockets are (non-blocking, so reads and sends return at once; Nagle off).

#include "platform/Sockets.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace portico::testing {

struct LoopbackOptions {
    // Socket buffer sizes, set before connecting; 0 keeps the system's. Small ones make a
    // transfer stop short whatever the machine's defaults.
    int clientReceiveBuffer = 0;
    int serverSendBuffer = 0;
};

// Connects `client` to a listener of its own on 127.0.0.1 (closed again once the connection is
// accepted) and returns the accepted side. A plain listener: the service's holds a silent
// client back until its first bytes arrive.
platform::ConnectionSocket ConnectLoopback(asio::io_context& context, asio::ip::tcp::socket& client,
                                           const LoopbackOptions& options = {});

struct SocketPair {
    explicit SocketPair(const LoopbackOptions& options = {})
        : server(ConnectLoopback(context, client, options)) {}

    asio::io_context context;
    asio::ip::tcp::socket client{context};
    platform::ConnectionSocket server;
};

} // namespace portico::testing
