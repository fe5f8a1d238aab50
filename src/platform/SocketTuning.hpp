#pragma once
// The listener setting that differs between systems, behind the shared listener setup.
// Internal to the platform library.

#include <asio/ip/tcp.hpp>

#include <system_error>

namespace portico::platform {

// Options set on the open listening socket before it is bound.
std::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor);

} // namespace portico::platform
