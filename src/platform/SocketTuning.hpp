#pragma once
// The two socket settings that differ between systems, behind the shared listener and
// accepted-socket setup. Internal to the platform library.

#include <asio/ip/tcp.hpp>

#include <system_error>

namespace portico::platform {

// Options set on the open listening socket before it is bound.
std::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor);

// Keep-alive idle time and probe interval (and count, where the system lets it be set).
void SetKeepAliveTiming(asio::ip::tcp::socket& socket);

} // namespace portico::platform
