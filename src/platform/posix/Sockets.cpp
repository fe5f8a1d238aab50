#include "platform/Sockets.hpp"

#include "platform/DescriptorShortage.hpp"
#include "platform/Environment.hpp"
#include "platform/SocketTuning.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace portico::platform {

namespace {

constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// How long the kernel holds a new connection that has sent nothing before queueing it anyway.
constexpr int kFirstBytesWaitSeconds = 1;

// Each sendfile call stops at the next multiple of this many bytes of the answer, the head
// counted: one call for a whole large file makes the kernel send it in pieces that cost the
// server more and reach the client more slowly (bench/RESULTS.md has the figures).
constexpr std::int64_t kSendfileStep = std::int64_t{256} * 1024;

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
    // A connection is queued for accepting once its first bytes arrive, not when the handshake
    // ends: the server is woken once per new connection instead of twice, and reads the request
    // at once instead of waiting for it. The kernel holds a connection that sends nothing for a
    // second, sends its handshake answer again, and queues it then.
    ::setsockopt(handle, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kFirstBytesWaitSeconds,
                 sizeof kFirstBytesWaitSeconds);
    return {};
}

bool AcceptsWithFirstBytes(asio::ip::tcp::acceptor& acceptor) {
    int seconds = 0;
    socklen_t size = sizeof seconds;
    const int handle = acceptor.native_handle();
    if (::getsockopt(handle, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, &size) != 0) {
        return false;
    }
    return seconds > 0;
}

asio::socket_base::message_flags LastWriteFlags() {
    return MSG_MORE;
}

void EndSending(ConnectionSocket& socket) {
    // A failure means the connection is already broken; its close follows either way.
    ::shutdown(socket.NativeHandle(), SHUT_WR);
}

Received ReadAvailable(ConnectionSocket& socket, std::span<char> into) {
    for (;;) {
        const ssize_t received = ::recv(socket.NativeHandle(), into.data(), into.size(), 0);
        if (received > 0) {
            // A read that fills less than it was given took every byte queued.
            const auto count = static_cast<std::size_t>(received);
            return {count, {}, count < into.size()};
        }
        if (received == 0) {
            return {0, asio::error::eof, false};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {0, asio::error::would_block, true};
        }
        return {0, {errno, std::system_category()}, false};
    }
}

std::error_code SendAvailable(ConnectionSocket& socket, std::span<asio::const_buffer> buffers,
                              asio::socket_base::message_flags flags) {
    constexpr std::size_t kMostPieces = 4;
    std::array<iovec, kMostPieces> pieces{};
    for (;;) {
        std::size_t count = 0;
        for (const asio::const_buffer& buffer : buffers) {
            if (buffer.size() > 0 && count < pieces.size()) {
                // sendmsg takes the pieces without writing to them.
                pieces[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
            }
        }
        if (count == 0) {
            return {};
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        // MSG_NOSIGNAL: a client gone away fails the write instead of ending the process.
        ssize_t sent = ::sendmsg(socket.NativeHandle(), &message, flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return asio::error::would_block;
            }
            return {errno, std::system_category()};
        }
        for (asio::const_buffer& buffer : buffers) {
            const std::size_t taken = std::min(static_cast<std::size_t>(sent), buffer.size());
            buffer += taken;
            sent -= static_cast<ssize_t>(taken);
        }
    }
}

namespace {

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

// Waits until the send buffer has room again. Not a coroutine itself: it hands back Asio's own
// operation, so a wait costs no frame of its own.
Task<std::tuple<std::error_code>> RoomToSend(ConnectionSocket& socket) {
    return socket.Adopt().async_wait(asio::socket_base::wait_write,
                                     asio::experimental::as_tuple(kUseTask));
}

// Sends the rest of `data` that SendWithoutWaiting left, the send buffer being full: waits for
// room before each attempt.
Task<std::error_code> SendRest(ConnectionSocket& socket, std::span<const char> data, int flags) {
    for (;;) {
        auto [waitError] = co_await RoomToSend(socket);
        if (waitError) {
            co_return waitError;
        }
        const std::error_code error = SendWithoutWaiting(socket.NativeHandle(), data, flags);
        if (error != asio::error::would_block) {
            co_return error;
        }
    }
}

} // namespace

Task<std::pair<std::error_code, ConnectionSocket>>
AcceptConnection(asio::ip::tcp::acceptor& acceptor, asio::io_context& context) {
    using asio::experimental::as_tuple;
    const auto failed = [&context](std::error_code error) {
        return std::pair{error, ConnectionSocket(StreamSocket(context))};
    };
    std::error_code error;
    // accept4 must return at once when nothing waits; the loop below waits instead.
    if (!acceptor.non_blocking()) {
        acceptor.non_blocking(true, error);
        if (error) {
            co_return failed(error);
        }
    }
    for (;;) {
        const int handle =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle >= 0) {
            if (NearDescriptorLimit(handle)) {
                RelieveDescriptorShortage();
            }
            co_return std::pair{std::error_code{}, ConnectionSocket(context, handle)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return failed(std::error_code(errno, asio::error::get_system_category()));
        }
        auto [waitError] =
            co_await acceptor.async_wait(asio::socket_base::wait_read, as_tuple(kUseTask));
        if (waitError) {
            co_return failed(waitError);
        }
    }
}

void CloseUnadopted(ConnectionSocket::Handle handle) {
    ::close(handle);
}

AcceptFailure ClassifyAcceptFailure(std::error_code error) {
    // Asio reports the system's codes in a category of its own, not std::system_category().
    // Compared by address, without calling into them: this runs when descriptors are out, and
    // a sanitizer build checks every call into a category through a pipe it cannot open then.
    if (&error.category() != &asio::error::get_system_category() &&
        &error.category() != &std::system_category()) {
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

FileStep SendFileStep(ConnectionSocket::Handle socket, const File& file, std::int64_t position,
                      std::int64_t remaining, std::int64_t answered) {
    const std::int64_t toBoundary = kSendfileStep - answered % kSendfileStep;
    const auto chunk = static_cast<std::size_t>(std::min(remaining, toBoundary));
    auto from = static_cast<off_t>(position);
    for (;;) {
        const ssize_t sent = ::sendfile(socket, static_cast<int>(file.Native()), &from, chunk);
        if (sent > 0) {
            return {sent, {}};
        }
        if (sent == 0) {
            // The file is shorter than the length the answer announced.
            return {0, asio::error::make_error_code(asio::error::eof)};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {0, asio::error::would_block};
        }
        return {0, std::error_code(errno, std::system_category())};
    }
}

Task<std::error_code> SendFileContent(ConnectionSocket& socket, std::span<const char> head,
                                      const File& file, std::int64_t offset, std::int64_t count) {
    // Asio's own writes pass MSG_NOSIGNAL; sendfile cannot, and a client that resets its
    // connection mid-transfer would otherwise end the whole process.
    IgnoreBrokenPipeSignal();
    std::error_code error;
    const int handle = socket.NativeHandle();
    // MSG_MORE holds the head back (Nagle is off) until the file's first bytes join it, so a
    // small file's answer leaves as one packet instead of two.
    const int headFlags = count > 0 ? MSG_MORE | MSG_NOSIGNAL : MSG_NOSIGNAL;
    // The head nearly always fits the send buffer: no coroutine of its own then.
    const auto headBytes = static_cast<std::int64_t>(head.size());
    error = SendWithoutWaiting(handle, head, headFlags);
    if (error == asio::error::would_block) {
        error = co_await SendRest(socket, head, headFlags);
    }
    if (error) {
        co_return error;
    }
    std::int64_t position = offset;
    // The file leaves in steps, back to back while the send buffer has room; when it is full,
    // the loop goes on once the client has taken enough. The kernel hands the file's pages over
    // without a copy of ours.
    while (position < offset + count) {
        const FileStep step = SendFileStep(handle, file, position, offset + count - position,
                                           headBytes + (position - offset));
        position += step.sent;
        if (!step.error) {
            continue;
        }
        if (step.error != asio::error::would_block) {
            co_return step.error;
        }
        auto [waitError] = co_await RoomToSend(socket);
        if (waitError) {
            co_return waitError;
        }
    }
    co_return std::error_code{};
}

} // namespace portico::platform
