/*
 * Connects and accepts on one thread: the kernel finishes the handshake through the listener's
 * backlog, so the blocking connect returns before accept is called.
 */
#include "support/SocketPair.hpp"

#include <utility>

namespace portico::testing {

platform::ConnectionSocket ConnectLoopback(asio::io_context& context, asio::ip::tcp::socket& client,
                                           const LoopbackOptions& options) {
    asio::ip::tcp::acceptor listener(context, {asio::ip::address_v4::loopback(), 0});
    client.open(asio::ip::tcp::v4());
    // Set between open and connect, because the window scale TCP announces in its handshake
    // depends on the receive buffer.
    if (options.clientReceiveBuffer != 0) {
        client.set_option(asio::socket_base::receive_buffer_size(options.clientReceiveBuffer));
    }
    client.connect(listener.local_endpoint());
    platform::StreamSocket accepted(context);
    listener.accept(accepted);
    accepted.non_blocking(true);
    accepted.set_option(asio::ip::tcp::no_delay(true));
    if (options.serverSendBuffer != 0) {
        accepted.set_option(asio::socket_base::send_buffer_size(options.serverSendBuffer));
    }
    return platform::ConnectionSocket(std::move(accepted));
}

} // namespace portico::testing
