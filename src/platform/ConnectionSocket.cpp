/*
 * Holds a socket handle that Asio may not have taken over yet. While `unadopted_` is true the
 * destructor closes the handle itself; after a successful Adopt that is left to the Asio socket.
 */
#include "platform/SocketTuning.hpp"
#include "platform/Sockets.hpp"

#include <utility>

namespace portico::platform {

ConnectionSocket::ConnectionSocket(asio::io_context& context, Handle handle) noexcept
    : socket_(context), handle_(handle), unadopted_(true) {}

ConnectionSocket::ConnectionSocket(StreamSocket socket) noexcept
    : socket_(std::move(socket)), handle_(socket_.native_handle()), unadopted_(false) {}

ConnectionSocket::ConnectionSocket(ConnectionSocket&& other) noexcept
    : socket_(std::move(other.socket_)), handle_(other.handle_),
      unadopted_(std::exchange(other.unadopted_, false)) {}

ConnectionSocket::~ConnectionSocket() {
    if (unadopted_) {
        CloseUnadopted(handle_);
    }
}

StreamSocket& ConnectionSocket::Adopt() {
    if (unadopted_) {
        std::error_code error;
        socket_.assign(asio::ip::tcp::v4(), handle_, error);
        // A failed assign leaves the flag set, so the handle is still closed here.
        unadopted_ = static_cast<bool>(error);
    }
    return socket_;
}

} // namespace portico::platform
