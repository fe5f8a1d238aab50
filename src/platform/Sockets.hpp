#pragma once
// Socket setup that differs between systems: the listening socket, accepting connections with
// their options, which accept failures are worth waiting out, and sending a file's bytes.

#include "platform/Files.hpp"
#include "platform/Result.hpp"
#include "platform/Task.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace portico::platform {

// A connected socket bound to an io_context's executor: naming the executor's type spares every
// operation on it the indirection of Asio's type-erased executor.
using StreamSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// An accepted connection's socket. On Linux it stays a plain descriptor until the connection
// first has to wait: Asio registers a socket with its epoll set as it takes it and, unable to
// know whether another descriptor shares it, removes it again as it closes it, system calls
// that a connection whose request came with it and that closes after its answer never needs.
// Windows hands each socket to Asio as it is accepted.
class ConnectionSocket {
  public:
    using Handle = StreamSocket::native_handle_type;

    // Owns an open descriptor that Asio has not taken yet.
    ConnectionSocket(asio::io_context& context, Handle handle) noexcept;
    // Owns a socket Asio has already taken.
    explicit ConnectionSocket(StreamSocket socket) noexcept;
    ConnectionSocket(ConnectionSocket&& other) noexcept;
    ConnectionSocket& operator=(ConnectionSocket&&) = delete;
    ConnectionSocket(const ConnectionSocket&) = delete;
    ConnectionSocket& operator=(const ConnectionSocket&) = delete;
    ~ConnectionSocket();

    Handle NativeHandle() const noexcept {
        return handle_;
    }
    // Hands the descriptor to Asio's event loop, the first time, and returns it as Asio's
    // socket, to wait on. A descriptor Asio cannot take stays ours until the connection closes
    // it; Asio's operations on the socket then fail (it is not open to Asio), which ends the
    // connection. Closing it at once would leave its number here for another connection.
    StreamSocket& Adopt();

  private:
    StreamSocket socket_;
    Handle handle_;
    // Still the descriptor's only owner: Asio has not taken it.
    bool unadopted_;
};

// An IPv4 socket bound to host:port and listening with the system's maximum backlog.
// Windows sets no option before bind; Linux sets SO_REUSEADDR so a restart is not refused
// while connections of an earlier run linger in TIME_WAIT, and the options every accepted
// socket needs (Nagle off, keep-alive timing), which Linux passes on to each accepted socket,
// and has the kernel hold each new connection until its first bytes arrive (at most a second).
// An empty host means 0.0.0.0.
Result<asio::ip::tcp::acceptor> OpenListener(asio::io_context& context, const std::string& host,
                                             std::uint16_t port);

// Waits for and accepts the next connection onto `context`, with Nagle off and keep-alive
// timing set (Linux: inherited from the listener) and its descriptor in non-blocking mode, so
// that ReadAvailable, SendAvailable and SendFileContent return at once instead of waiting.
// Linux accepts it non-blocking in one call, and when the new descriptor leaves the process
// near its limit, asks for idle handles to be given back before anything runs out.
Task<std::pair<std::error_code, ConnectionSocket>>
AcceptConnection(asio::ip::tcp::acceptor& acceptor, asio::io_context& context);

// Whether the listener hands over connections only once their first bytes have arrived, so a
// read at once usually finds the request. Linux: yes (TCP_DEFER_ACCEPT); a connection that
// stays silent is handed over a second later all the same. Windows: no.
bool AcceptsWithFirstBytes(asio::ip::tcp::acceptor& acceptor);

// What ReadAvailable found.
struct Received {
    std::size_t count = 0;
    // eof when the stream has ended, would_block when there was nothing yet.
    std::error_code error;
    // No byte is left behind what was taken (the read filled less than it was given), so the
    // next read is left to Asio's, which completes as soon as bytes or the stream's end are
    // there, the end included when it is already waiting. Windows never says so.
    bool drained = false;
};

// Reads what an accepted socket holds into `into` without waiting.
Received ReadAvailable(ConnectionSocket& socket, std::span<char> into);

// Writes what the send buffer of an accepted socket takes at once, advancing `buffers` past
// it. would_block when some is left; the connection then waits for room.
std::error_code SendAvailable(ConnectionSocket& socket, std::span<asio::const_buffer> buffers,
                              asio::socket_base::message_flags flags);

// Flags for a connection's last write, which EndSending follows at once. Linux holds the
// bytes back (MSG_MORE) and EndSending sends them in the segment that ends the stream, one
// segment fewer per connection. Windows: none.
asio::socket_base::message_flags LastWriteFlags();

// Ends the stream towards the client, sending whatever the last write held back, while the
// socket stays open. Bytes the client sends afterwards cannot reset what was sent: that takes
// a close with unread bytes, and the answer is on its way before it.
void EndSending(ConnectionSocket& socket);

enum class AcceptFailure {
    RetryLater,   // out of descriptors or buffers: pause a second and accept again
    SkipPeer,     // the peer reset the connection before it was accepted
    ListenerGone, // the listening socket was closed
    Fatal,
};
AcceptFailure ClassifyAcceptFailure(std::error_code error);

// What one sendfile step did.
struct FileStep {
    std::int64_t sent = 0;
    // would_block when the send buffer is full; eof when the file ended before the bytes the
    // step was to send.
    std::error_code error;
};

// Linux only. Sends bytes of `file` from `position` to a non-blocking socket, `remaining` at
// most and up to the answer's next step boundary (`answered`: the answer's bytes sent before
// these, its head counted), in one sendfile call. Steps ending on the answer's boundaries cost
// the system less per byte than one call for the whole file.
FileStep SendFileStep(ConnectionSocket::Handle socket, const File& file, std::int64_t position,
                      std::int64_t remaining, std::int64_t answered);

// Sends `head`, then count bytes of file from offset, to an accepted socket (whose descriptor is
// non-blocking, so sendfile never holds up the thread) without passing the file's
// bytes through the connection's buffers (Linux: sendfile, waiting for room whenever the send
// buffer is full; Windows: chunked positioned reads and async writes). The head leaves together
// with the first of the file's bytes rather than in a packet of its own. A file that ends before
// count bytes is an error.
Task<std::error_code> SendFileContent(ConnectionSocket& socket, std::span<const char> head,
                                      const File& file, std::int64_t offset, std::int64_t count);

} // namespace portico::platform
