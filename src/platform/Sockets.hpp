#pragma once
// Socket setup that differs between systems: the listening socket, accepting connections with
// their options, which accept failures are worth waiting out, and sending a file's bytes.

#include "platform/Files.hpp"
#include "platform/Result.hpp"

#include <asio/awaitable.hpp>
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

// The concurrency hint for an io_context that one thread runs, with its sockets' operations
// started and completed only on that thread (another may still register a socket with it, or
// post to it). Linux: Asio's per-socket locks go, which otherwise cost several lock pairs per
// request. Windows: one thread, as IOCP takes it.
int SingleThreadConcurrencyHint();

// An IPv4 socket bound to host:port and listening with the system's maximum backlog.
// Windows sets no option before bind; Linux sets SO_REUSEADDR so a restart is not refused
// while connections of an earlier run linger in TIME_WAIT, and the options every accepted
// socket needs (Nagle off, keep-alive timing), which Linux passes on to each accepted socket.
// An empty host means 0.0.0.0.
Result<asio::ip::tcp::acceptor> OpenListener(asio::io_context& context, const std::string& host,
                                             std::uint16_t port);

// Waits for and accepts the next connection onto `context`, with Nagle off and keep-alive
// timing set (Linux: inherited from the listener) and in non-blocking mode, so a read that finds
// nothing returns at once. Linux accepts it non-blocking in one call and lets closing the
// descriptor take it out of the reactor: no extra system call on the way in or out.
asio::awaitable<std::pair<std::error_code, StreamSocket>>
AcceptConnection(asio::ip::tcp::acceptor& acceptor, asio::io_context& context);

// Waits until the socket has something to read, or has failed, then completes with the error,
// as async_wait(wait_read) does. `fresh` is the caller's word that the socket was accepted on
// this thread and that its io_context has not run since; a socket that ReadAvailable emptied,
// with no report since, counts as fresh without it. Linux then waits for the next readiness
// epoll reports instead of asking epoll for the socket's state anew: one system call fewer per
// wait.
template <typename Token> auto WaitUntilReadable(StreamSocket& socket, bool fresh, Token&& token);

// Reads what the socket holds into `into` without waiting: the count taken, eof when the
// stream has ended, would_block when there is nothing yet. On Linux the read also learns
// whether anything is left behind it (TCP_INQ, set on the listener and inherited): when
// nothing is, not even the stream's end, the socket is noted as emptied.
std::size_t ReadAvailable(StreamSocket& socket, std::span<char> into, std::error_code& error);

// Whether a read attempted now might find something that waiting would only deliver at the
// next readiness report. On Linux it is false once ReadAvailable has emptied the socket and
// epoll has not reported the socket since: the attempt would find nothing, and a fresh
// WaitUntilReadable is sound. Always false on Windows, whose wait ends at once for what is
// there.
bool MayHoldUnread(StreamSocket& socket);

// Flags for a connection's last write when the socket closes straight after it and nothing
// is left to read from it. Linux holds the bytes back (MSG_MORE) and the close sends them in
// the segment that ends the stream, one segment fewer per connection; a close that finds
// unread bytes resets the connection and drops what was held, hence the condition. Windows:
// none.
asio::socket_base::message_flags LastWriteFlags();

enum class AcceptFailure {
    RetryLater,   // out of descriptors or buffers: pause a second and accept again
    SkipPeer,     // the peer reset the connection before it was accepted
    ListenerGone, // the listening socket was closed
    Fatal,
};
AcceptFailure ClassifyAcceptFailure(std::error_code error);

// Sends `head`, then count bytes of file from offset, to the socket without passing the file's
// bytes through the connection's buffers (Linux: sendfile up to 256 KiB; a larger file, or the
// rest of one that fills the send buffer, by positioned reads into a buffer of the transfer's
// own, corked so that only full segments leave; Windows: chunked positioned reads and async
// writes). The head leaves together with the first of the file's bytes rather than in a packet
// of its own. A file that ends before count bytes is an error.
asio::awaitable<std::error_code> SendFileContent(StreamSocket& socket, std::span<const char> head,
                                                 const File& file, std::int64_t offset,
                                                 std::int64_t count);

} // namespace portico::platform

#if defined(_WIN32)
#include "platform/windows/ReadableWait.hpp"
#else
#include "platform/posix/ReadableWait.hpp"
#endif
