#pragma once
// Included by platform/Sockets.hpp, which describes WaitUntilReadable. IOCP has no readiness
// registration to spare: every wait is the ordinary one.

#include "platform/Sockets.hpp"

#include <system_error>
#include <utility>

namespace portico::platform {

template <typename Token>
auto WaitUntilReadable(StreamSocket& socket, bool /*fresh*/, Token&& token) {
    return socket.async_wait(StreamSocket::wait_read, std::forward<Token>(token));
}

} // namespace portico::platform
