#pragma once
// How the engine awaits Asio's operations. Internal to the server library.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace portico::server {

// Every await yields its error as a value: no exception ever crosses a connection's loop.
inline constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

} // namespace portico::server
