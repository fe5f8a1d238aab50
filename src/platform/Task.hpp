#pragma once
// The coroutines of the connection path: Asio awaitables bound to an io_context's own
// executor type rather than to Asio's type-erased executor, the default. With the default,
// every suspension and resumption copies and queries the executor through its erased
// interface, several times over.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace portico::platform {

using TaskExecutor = asio::io_context::executor_type;

template <typename T> using Task = asio::awaitable<T, TaskExecutor>;

// The completion token that suspends a Task until the operation completes.
inline constexpr asio::use_awaitable_t<TaskExecutor> kUseTask{};

} // namespace portico::platform
