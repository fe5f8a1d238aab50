#pragma once
// One thread's share of the service: its io_context and the connections on it, which never
// move to another thread, so nothing a connection touches is contended. Internal to the engine.

#include "engine/WorkerLoop.hpp"
#include "engine/WorkspacePool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <optional>

namespace portico::engine {

struct ServiceCore;

struct Worker {
    explicit Worker(ServiceCore& serviceCore);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Serves on the calling thread: through the worker's own loop if it has one, otherwise
    // through Asio's event loop, until Stop.
    void Run();
    // Any thread may call it.
    void Stop();

    ServiceCore& core;
    // Declared before the io_context: connections destroyed with the context give their
    // workspaces back to it.
    WorkspacePool pool;
    // The worker's own loop, when it serves through a ring; empty when Asio's event loop
    // serves. Declared before the io_context, which its connections run on.
    std::unique_ptr<WorkerLoop> loop;
    // Only this worker's thread runs the context; the listener's thread hands it new
    // connections.
    asio::io_context context{1};
    // Keeps run() going while the worker has no connection.
    asio::executor_work_guard<asio::io_context::executor_type> busy{context.get_executor()};
    // Never set; made only where Asio's event loop serves. A timer makes Asio open its event
    // loop's descriptors as the service starts, while they can be had, rather than when the
    // worker's first connection has to wait, which could find them all taken. A worker with a
    // ring has none: its io_context would then have an event loop to poll as well as the ring.
    std::optional<asio::steady_timer> openEventLoop;
};

} // namespace portico::engine
