/*
 * Builds a listening IPv4 acceptor in fixed order, each step running only while the error is
 * clear, so the caller gets the first failure.
 */
#include "platform/SocketTuning.hpp"
#include "platform/Sockets.hpp"

namespace portico::platform {

Result<asio::ip::tcp::acceptor> OpenListener(asio::io_context& context, const std::string& host,
                                             std::uint16_t port) {
    std::error_code error;
    const asio::ip::address_v4 address =
        host.empty() ? asio::ip::address_v4::any() : asio::ip::make_address_v4(host, error);
    // Names are not resolved: "localhost" fails here.
    if (error) {
        return error;
    }
    asio::ip::tcp::acceptor acceptor(context);
    acceptor.open(asio::ip::tcp::v4(), error);
    if (!error) {
        // Address reuse has to be set before bind to affect it.
        error = PrepareListener(acceptor);
    }
    if (!error) {
        acceptor.bind({address, port}, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return error;
    }
    return acceptor;
}

} // namespace portico::platform
