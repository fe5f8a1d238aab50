/*
 * Suspends the calling coroutine until the rest of a write has gone out or failed.
 */
#include "engine/SocketWrite.hpp"

#include <asio/write.hpp>

#include "engine/Await.hpp"

namespace portico::engine {

platform::Task<std::error_code> WriteRemaining(platform::ConnectionSocket& socket,
                                               std::span<const asio::const_buffer> buffers) {
    // The count is dropped: without an error, async_write has written every buffer whole.
    auto [error, written] = co_await asio::async_write(socket.Waitable(), buffers, kAwait);
    co_return error;
}

} // namespace portico::engine
