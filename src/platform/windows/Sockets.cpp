#include "platform/Sockets.hpp"

#include "platform/SocketTuning.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <mstcpip.h>
#include <utility>
#include <vector>
#include <winsock2.h>

namespace portico::platform {

namespace {

constexpr ULONG kKeepAliveIdleMilliseconds = 15000;
constexpr ULONG kKeepAliveIntervalMilliseconds = 15000;

// Large enough that a big file needs few reads and writes, small enough that each connection
// sending one holds little memory.
constexpr std::size_t kSendChunkBytes = 256 * 1024;

} // namespace

std::error_code PrepareListener(asio::ip::tcp::acceptor&) {
    // No option before bind: Windows lets a restarted server bind while old connections linger
    // without SO_REUSEADDR, and with it a second program could bind the same port and steal
    // connections. A second copy of the server must be refused instead.
    return {};
}

void ConfigureAcceptedSocket(StreamSocket& socket) {
    // Every option is a refinement: a socket that refuses one is still served.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Idle time and interval can only be set together, through this control code; mingw lacks
    // the per-option constants and Wine refuses them. The probe count stays the system's.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = kKeepAliveIdleMilliseconds;
    values.keepaliveinterval = kKeepAliveIntervalMilliseconds;
    DWORD returned = 0;
    ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
               &returned, nullptr, nullptr);
}

Task<std::pair<std::error_code, ConnectionSocket>>
AcceptConnection(asio::ip::tcp::acceptor& acceptor, asio::io_context& context) {
    auto [error, socket] =
        co_await acceptor.async_accept(context, asio::experimental::as_tuple(kUseTask));
    if (!error) {
        ConfigureAcceptedSocket(socket);
        std::error_code ignored;
        socket.non_blocking(true, ignored);
    }
    co_return std::pair{error, ConnectionSocket(std::move(socket))};
}

void CloseUnadopted(ConnectionSocket::Handle handle) {
    ::closesocket(handle);
}

Received ReadAvailable(ConnectionSocket& socket, std::span<char> into) {
    // Winsock does not say what is left behind a read: the socket is never known drained, and
    // a read attempted before waiting costs little on a socket that IOCP reports at once.
    Received received;
    received.count =
        socket.Adopt().read_some(asio::buffer(into.data(), into.size()), received.error);
    return received;
}

std::error_code SendAvailable(ConnectionSocket& socket, std::span<asio::const_buffer> buffers,
                              asio::socket_base::message_flags flags) {
    std::error_code error;
    std::size_t written = socket.Adopt().send(buffers, flags, error);
    for (asio::const_buffer& buffer : buffers) {
        const std::size_t taken = std::min(written, buffer.size());
        buffer += taken;
        written -= taken;
    }
    if (!error && asio::buffer_size(buffers) != 0) {
        return asio::error::would_block;
    }
    return error;
}

bool AcceptsWithFirstBytes(asio::ip::tcp::acceptor&) {
    return false;
}

asio::socket_base::message_flags LastWriteFlags() {
    return 0;
}

void EndSending(ConnectionSocket& socket) {
    // A failure means the connection is already broken; its close follows either way.
    ::shutdown(socket.NativeHandle(), SD_SEND);
}

AcceptFailure ClassifyAcceptFailure(std::error_code error) {
    if (error == asio::error::operation_aborted) {
        return AcceptFailure::ListenerGone;
    }
    // Asio reports system errors in a category of its own, not std::system_category(); the
    // numbers are the same Win32 and Winsock codes in both.
    if (error.category() != asio::error::get_system_category() &&
        error.category() != std::system_category()) {
        return AcceptFailure::Fatal;
    }
    switch (error.value()) {
    case WSAEMFILE:
    // Wine's accept reports a wineserver out of descriptors with this code, not WSAEMFILE.
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
        return AcceptFailure::RetryLater;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    // Under Wine a connection reset before its acceptance completes arrives as this code.
    case ERROR_UNEXP_NET_ERR:
        return AcceptFailure::SkipPeer;
    case ERROR_OPERATION_ABORTED:
    case WSAENOTSOCK:
    case WSAEBADF:
    case WSAEINTR: // a blocking accept cancelled by closing its socket
        return AcceptFailure::ListenerGone;
    default:
        return AcceptFailure::Fatal;
    }
}

Task<std::error_code> SendFileContent(ConnectionSocket& socket, std::span<const char> head,
                                      const File& file, std::int64_t offset, std::int64_t count) {
    using asio::experimental::as_tuple;
    // Positioned reads from the reader's own handle and ordinary socket writes. TransmitFile
    // would avoid the copy, but desktop Windows runs only two of them at once system-wide and
    // queues the rest, and under Wine a client that disconnects mid-transfer can leave its
    // completion lost and the connection stuck.
    std::vector<char> chunk(static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(kSendChunkBytes))));
    std::int64_t position = offset;
    std::int64_t remaining = count;
    do {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(chunk.size())));
        std::size_t got = 0;
        bool ended = false;
        if (want > 0) {
            const Result<std::size_t> read = file.ReadAt(position, std::span(chunk.data(), want));
            if (!read) {
                co_return read.Error();
            }
            // The file is shorter than the length the answer announced.
            ended = *read == 0;
            got = *read;
        }
        // The head goes out in the same gathered write as the first chunk, and before the
        // error when the file has no first chunk any more, as it does where the system sends
        // the file: the client sees the answer begin and then the connection end.
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                       asio::buffer(chunk.data(), got)};
        auto [writeError, written] =
            co_await asio::async_write(socket.Adopt(), pieces, as_tuple(kUseTask));
        if (writeError) {
            co_return writeError;
        }
        if (ended) {
            co_return asio::error::make_error_code(asio::error::eof);
        }
        head = {};
        position += static_cast<std::int64_t>(got);
        remaining -= static_cast<std::int64_t>(got);
    } while (remaining > 0);
    co_return std::error_code{};
}

} // namespace portico::platform
