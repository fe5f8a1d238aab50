#pragma once
// The listener setting that differs between systems, behind the shared listener setup, and
// the options Windows sets on each accepted socket. Internal to the platform library.

#include "platform/Sockets.hpp"

#include <asio/ip/tcp.hpp>

#include <system_error>

namespace portico::platform {

// Options set on the open listening socket before it is bound.
std::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor);

// Windows only (Linux sockets inherit them from the listener): Nagle off; keep-alive after
// 15 s idle, every 15 s.
void ConfigureAcceptedSocket(StreamSocket& socket);

// Closes a descriptor that Asio never took.
void CloseUnadopted(ConnectionSocket::Handle handle);

} // namespace portico::platform
