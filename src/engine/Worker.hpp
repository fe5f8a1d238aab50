#pragma once
// One thread's share of the service: its io_context and the connections on it, which never
// move to another thread, so nothing a connection touches is contended. Internal to the engine.

#include "engine/WorkspacePool.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace portico::engine {

struct ServiceCore;

struct Worker {
    explicit Worker(ServiceCore& serviceCore);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    ServiceCore& core;
    // Declared before the io_context: connections destroyed with the context give their
    // workspaces back to it.
    WorkspacePool pool;
    // Only this worker's thread runs the context; the listener's thread hands it new
    // connections.
    asio::io_context context{1};
    // Keeps run() going while the worker has no connection.
    asio::executor_work_guard<asio::io_context::executor_type> busy{context.get_executor()};
    // Never set. A timer makes Asio open its event loop's descriptors now, while they can be
    // had, rather than when the worker's first connection has to wait, which could find them
    // all taken.
    asio::steady_timer openEventLoop{context};
};

} // namespace portico::engine
