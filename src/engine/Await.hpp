#pragma once
// How the engine awaits Asio's operations. Internal to the server library.

#include "platform/Task.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace portico::engine {

// Every await yields its error as a value: no exception ever crosses a connection's loop.
inline constexpr auto kAwait = asio::experimental::as_tuple(platform::kUseTask);

} // namespace portico::engine
