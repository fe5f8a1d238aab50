#pragma once
// Socket setup that differs between systems: the listening socket, the options of accepted
// sockets, which accept failures are worth waiting out, and sending a file's bytes.

#include "platform/Files.hpp"
#include "platform/Result.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <system_error>

namespace portico::platform {

// An IPv4 socket bound to host:port and listening with the system's maximum backlog.
// Windows sets no option before bind; Linux sets SO_REUSEADDR so a restart is not refused
// while connections of an earlier run linger in TIME_WAIT. An empty host means 0.0.0.0.
Result<asio::ip::tcp::acceptor> OpenListener(asio::io_context& context, const std::string& host,
                                             std::uint16_t port);

// Nagle off; keep-alive after 15 s idle, every 15 s, 9 probes where the system allows.
void ConfigureAcceptedSocket(asio::ip::tcp::socket& socket);

enum class AcceptFailure {
    RetryLater,   // out of descriptors or buffers: pause a second and accept again
    SkipPeer,     // the peer reset the connection before it was accepted
    ListenerGone, // the listening socket was closed
    Fatal,
};
AcceptFailure ClassifyAcceptFailure(std::error_code error);

// Copies count bytes of file, from offset, to the socket without passing them through the
// connection's buffers (Linux: sendfile; Windows: chunked positioned reads and async writes).
// A file that ends before count bytes is an error.
asio::awaitable<std::error_code> SendFileContent(asio::ip::tcp::socket& socket, const File& file,
                                                 std::int64_t offset, std::int64_t count);

} // namespace portico::platform
