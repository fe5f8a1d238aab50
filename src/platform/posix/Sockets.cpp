#include "platform/Sockets.hpp"

#include "platform/Environment.hpp"
#include "platform/SocketTuning.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace portico::platform {

namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// The most handed to one sendfile call; the loop continues until the count is sent.
constexpr std::int64_t kLargestSendfileChunk = std::int64_t{1} << 30;

// Files larger than this are copied out through a buffer rather than handed to sendfile (see
// SendCopiesCorked).
constexpr std::int64_t kLargestSendfileContent = std::int64_t{256} * 1024;

// The buffer of such a copy, each filling sent in one call. The client took a 100 MiB file
// fastest in 64 KiB sends: 16 KiB and 32 KiB cost us more calls, 128 KiB, 256 KiB and 1 MiB
// sends reached it more slowly.
constexpr std::size_t kCopyChunkBytes = std::size_t{64} * 1024;

} // namespace

std::error_code PrepareListener(asio::ip::tcp::acceptor& acceptor) {
    // SO_REUSEADDR only lets the port be bound again while connections of an earlier run linger
    // in TIME_WAIT; a second listener on a port in use is still refused.
    std::error_code error;
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (error) {
        return error;
    }
    // Linux copies these from the listener into every socket it accepts, which saves each
    // connection five system calls. Every one is a refinement: a refusal costs nothing else.
    std::error_code ignored;
    acceptor.set_option(asio::ip::tcp::no_delay(true), ignored);
    acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
    const int handle = acceptor.native_handle();
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds,
                 sizeof kKeepAliveIdleSeconds);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
                 sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    // Each read then says whether anything is left behind it (see ReadAvailable).
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
    return {};
}

namespace {

// Asio marks a socket it adopts as possibly duplicated, so closing it first takes it out of
// epoll, and sets non-blocking mode with a system call of its own. A descriptor fresh from
// accept4 is neither duplicated nor blocking: these flags say so, sparing both calls.
void AdoptAcceptedDescriptor(StreamSocket& socket) {
    namespace ops = asio::detail::socket_ops;
    // Asio keeps the socket's mode in flags of its own, reachable only from a derived class.
    (socket.*posix::SocketInternals::Implementation()).get_implementation().state_ =
        ops::stream_oriented | ops::user_set_non_blocking | ops::internal_non_blocking;
}

#ifdef PORTICO_WAIT_ON_NEXT_EDGE
// Asio's listener keeps its implementation private, even from derived classes. An explicit
// instantiation may name a private member, and this one hands out a pointer to it through the
// friend below.
using ListenerImplementation =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                 asio::ip::tcp::acceptor::executor_type>;
using ListenerMember = ListenerImplementation asio::ip::tcp::acceptor::*;

ListenerMember ListenerInternals();

template <ListenerMember member> struct ExposeListener {
    friend ListenerMember ListenerInternals() {
        return member;
    }
};
template struct ExposeListener<&asio::ip::tcp::acceptor::impl_>;
#endif

#ifdef PORTICO_WAIT_ON_NEXT_EDGE
// The reactor's record of a socket, with the per-operation flag that says whether epoll has
// reported the socket since a read last came back exhausted, and the lock that guards it. Both
// are private; reached as the listener's implementation is above.
using DescriptorState = std::remove_pointer_t<asio::detail::epoll_reactor::per_descriptor_data>;
using ReadinessFlags = bool[asio::detail::epoll_reactor::max_ops];
using ReadinessMember = ReadinessFlags DescriptorState::*;
using LockMember = asio::detail::conditionally_enabled_mutex DescriptorState::*;
using ReactorMember = asio::detail::epoll_reactor* DescriptorState::*;

ReadinessMember ReadinessInternals();
LockMember LockInternals();
ReactorMember ReactorInternals();

template <ReadinessMember readiness, LockMember lock, ReactorMember reactor>
struct ExposeDescriptorState {
    friend ReadinessMember ReadinessInternals() {
        return readiness;
    }
    friend LockMember LockInternals() {
        return lock;
    }
    friend ReactorMember ReactorInternals() {
        return reactor;
    }
};
template struct ExposeDescriptorState<&DescriptorState::try_speculative_, &DescriptorState::mutex_,
                                      &DescriptorState::reactor_>;

// The reactor tries a read as it starts one only while this flag is set; it sets the flag
// whenever epoll reports the socket, and clears it when a read finds the stream ended.
bool& ReadAttemptFlag(DescriptorState& state) {
    return (state.*ReadinessInternals())[asio::detail::epoll_reactor::read_op];
}

DescriptorState* ReactorEntry(StreamSocket& socket) {
    return (socket.*posix::SocketInternals::Implementation()).get_implementation().reactor_data_;
}
#endif

// Called straight after a read that left nothing behind, before the io_context runs anything
// else: a report handled in between would be forgotten.
void NoteEmptied(StreamSocket& socket) {
#ifdef PORTICO_WAIT_ON_NEXT_EDGE
    if (DescriptorState* state = ReactorEntry(socket); state != nullptr) {
        asio::detail::conditionally_enabled_mutex::scoped_lock lock(state->*LockInternals());
        ReadAttemptFlag(*state) = false;
    }
#else
    static_cast<void>(socket);
#endif
}

// What TCP_INQ reports after a read: the bytes still queued, or 1 for a stream whose end has
// arrived; -1 when the read carried no such report.
int QueuedAfterRead(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_TCP && header->cmsg_type == TCP_CM_INQ) {
            int queued = 0;
            std::memcpy(&queued, CMSG_DATA(header), sizeof queued);
            return queued;
        }
    }
    return -1;
}

} // namespace

#ifdef PORTICO_WAIT_ON_NEXT_EDGE
asio::detail::epoll_reactor*
posix::RegisteredReactor(asio::detail::epoll_reactor::per_descriptor_data state) {
    return state != nullptr ? state->*ReactorInternals() : nullptr;
}

bool posix::AttemptsOnStart(asio::detail::epoll_reactor::per_descriptor_data state) {
    if (state == nullptr) {
        return true;
    }
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(state->*LockInternals());
    return ReadAttemptFlag(*state);
}
#endif

asio::socket_base::message_flags LastWriteFlags() {
    return MSG_MORE;
}

int SingleThreadConcurrencyHint() {
    return ASIO_CONCURRENCY_HINT_UNSAFE_IO;
}

bool MayHoldUnread(StreamSocket& socket) {
#ifdef PORTICO_WAIT_ON_NEXT_EDGE
    return posix::AttemptsOnStart(ReactorEntry(socket));
#else
    static_cast<void>(socket);
    return true;
#endif
}

std::size_t ReadAvailable(StreamSocket& socket, std::span<char> into, std::error_code& error) {
    iovec part{into.data(), into.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    for (;;) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t received = ::recvmsg(socket.native_handle(), &message, 0);
        if (received > 0) {
            error = {};
            if (QueuedAfterRead(message) == 0) {
                NoteEmptied(socket);
            }
            return static_cast<std::size_t>(received);
        }
        if (received == 0) {
            error = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            NoteEmptied(socket);
            error = asio::error::would_block;
        } else {
            error = {errno, std::system_category()};
        }
        return 0;
    }
}

namespace {

// After accept4 has found the queue empty on this thread, the next connection's report is
// still to come: the listener waits for it without asking epoll for its state anew.
template <typename Token>
auto WaitForNextConnection(asio::ip::tcp::acceptor& acceptor, Token&& token) {
#ifdef PORTICO_WAIT_ON_NEXT_EDGE
    return posix::WaitOnNextEdge(acceptor.get_executor(),
                                 (acceptor.*ListenerInternals()).get_implementation(),
                                 std::forward<Token>(token));
#else
    return acceptor.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
#endif
}

bool SetCork(int handle, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(handle, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

// Sends as much of `unsent` as the send buffer takes, without waiting, and leaves the rest in
// it. would_block when some is left.
std::error_code SendWithoutWaiting(int handle, std::span<const char>& unsent, int flags) {
    while (!unsent.empty()) {
        const ssize_t sent = ::send(handle, unsent.data(), unsent.size(), flags);
        if (sent >= 0) {
            unsent = unsent.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return asio::error::would_block;
        }
        return {errno, std::system_category()};
    }
    return {};
}

// Sends the rest of `data` that SendWithoutWaiting left, the send buffer being full: waits for
// room before each attempt.
asio::awaitable<std::error_code> SendRest(StreamSocket& socket, std::span<const char> data,
                                          int flags) {
    using asio::experimental::as_tuple;
    for (;;) {
        auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_write,
                                                      as_tuple(asio::use_awaitable));
        if (waitError) {
            co_return waitError;
        }
        const std::error_code error = SendWithoutWaiting(socket.native_handle(), data, flags);
        if (error != asio::error::would_block) {
            co_return error;
        }
    }
}

// Copies count bytes of the file from position through a buffer of this transfer's own,
// corked, so that only full segments leave until the last byte. Pages handed over by sendfile
// reach the client as one fragment per page, which costs the receiving side more than the copy
// costs us: for a 100 MiB file over loopback the client takes it about a fifth faster, and we
// spend less CPU. Without the cork, each write's tail would leave as a short segment of its
// own (Nagle is off). The buffer lives only while the transfer runs.
asio::awaitable<std::error_code> SendCopiesCorked(StreamSocket& socket, const File& file,
                                                  std::int64_t position, std::int64_t remaining) {
    const int handle = socket.native_handle();
    const bool corked = SetCork(handle, true);
    const auto size =
        static_cast<std::size_t>(std::min(remaining, static_cast<std::int64_t>(kCopyChunkBytes)));
    const auto chunk = std::make_unique_for_overwrite<char[]>(size);
    while (remaining > 0) {
        const auto want =
            static_cast<std::size_t>(std::min(remaining, static_cast<std::int64_t>(size)));
        const Result<std::size_t> read = file.ReadAt(position, std::span(chunk.get(), want));
        if (!read) {
            co_return read.Error();
        }
        if (*read == 0) {
            co_return asio::error::make_error_code(asio::error::eof);
        }
        // Sent in one call when the send buffer has room for it, as it usually has, with no
        // coroutine or turn of the event loop (Asio's async_write takes one per 64 KiB).
        std::span<const char> unsent(chunk.get(), *read);
        std::error_code error = SendWithoutWaiting(handle, unsent, MSG_NOSIGNAL);
        if (error == asio::error::would_block) {
            error = co_await SendRest(socket, unsent, MSG_NOSIGNAL);
        }
        if (error) {
            // The connection ends after a failed write; the cork goes with it.
            co_return error;
        }
        position += static_cast<std::int64_t>(*read);
        remaining -= static_cast<std::int64_t>(*read);
    }
    // Uncorking sends the held tail at once, ahead of the connection's next answer.
    if (corked) {
        SetCork(handle, false);
    }
    co_return std::error_code{};
}

} // namespace

asio::awaitable<std::pair<std::error_code, StreamSocket>>
AcceptConnection(asio::ip::tcp::acceptor& acceptor, asio::io_context& context) {
    using asio::experimental::as_tuple;
    std::error_code error;
    // accept4 must return at once when nothing waits; the loop below waits instead.
    if (!acceptor.non_blocking()) {
        acceptor.non_blocking(true, error);
        if (error) {
            co_return std::pair{error, StreamSocket(context)};
        }
    }
    for (;;) {
        const int handle =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle >= 0) {
            StreamSocket socket(context);
            socket.assign(asio::ip::tcp::v4(), handle, error);
            if (error) {
                ::close(handle);
                co_return std::pair{error, StreamSocket(context)};
            }
            AdoptAcceptedDescriptor(socket);
            co_return std::pair{std::error_code{}, std::move(socket)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return std::pair{std::error_code(errno, asio::error::get_system_category()),
                                StreamSocket(context)};
        }
        auto [waitError] = co_await WaitForNextConnection(acceptor, as_tuple(asio::use_awaitable));
        if (waitError) {
            co_return std::pair{waitError, StreamSocket(context)};
        }
    }
}

AcceptFailure ClassifyAcceptFailure(std::error_code error) {
    // Asio reports the system's codes in a category of its own, not std::system_category().
    if (error.category() != asio::error::get_system_category() &&
        error.category() != std::system_category()) {
        return AcceptFailure::Fatal;
    }
    switch (error.value()) {
    case ECANCELED:
    case EBADF:
        return AcceptFailure::ListenerGone;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::RetryLater;
    case ECONNABORTED:
    // Linux hands errors already pending on the new connection to accept itself; they concern
    // that one peer, not the listener.
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EOPNOTSUPP:
    case EPERM:
        return AcceptFailure::SkipPeer;
    default:
        return AcceptFailure::Fatal;
    }
}

asio::awaitable<std::error_code> SendFileContent(StreamSocket& socket, std::span<const char> head,
                                                 const File& file, std::int64_t offset,
                                                 std::int64_t count) {
    using asio::experimental::as_tuple;
    // Asio's own writes pass MSG_NOSIGNAL; sendfile cannot, and a client that resets its
    // connection mid-transfer would otherwise end the whole process.
    IgnoreBrokenPipeSignal();
    std::error_code error;
    // sendfile must not block the thread that serves other connections.
    if (!socket.native_non_blocking()) {
        socket.native_non_blocking(true, error);
        if (error) {
            co_return error;
        }
    }
    const int handle = socket.native_handle();
    // MSG_MORE holds the head back (Nagle is off) until the file's first bytes join it, so a
    // small file's answer leaves as one packet instead of two.
    const int headFlags = count > 0 ? MSG_MORE | MSG_NOSIGNAL : MSG_NOSIGNAL;
    // The head nearly always fits the send buffer: no coroutine of its own then.
    error = SendWithoutWaiting(handle, head, headFlags);
    if (error == asio::error::would_block) {
        error = co_await SendRest(socket, head, headFlags);
    }
    if (error) {
        co_return error;
    }
    auto position = static_cast<off_t>(offset);
    std::int64_t remaining = count;
    if (remaining > kLargestSendfileContent) {
        co_return co_await SendCopiesCorked(socket, file, position, remaining);
    }
    // A smaller file usually leaves in one call; if the send buffer fills first, the rest
    // goes the way of a large file.
    while (remaining > 0) {
        const auto chunk = static_cast<std::size_t>(std::min(remaining, kLargestSendfileChunk));
        const ssize_t sent = ::sendfile(handle, static_cast<int>(file.Native()), &position, chunk);
        if (sent > 0) {
            remaining -= sent;
            continue;
        }
        if (sent == 0) {
            // The file is shorter than the length the answer announced.
            co_return asio::error::make_error_code(asio::error::eof);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return std::error_code(errno, std::system_category());
        }
        co_return co_await SendCopiesCorked(socket, file, position, remaining);
    }
    co_return std::error_code{};
}

} // namespace portico::platform
