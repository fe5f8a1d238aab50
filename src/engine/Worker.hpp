#pragma once
// One thread's share of the service: its io_context and the connections on it, which never
// move to another thread, so nothing a connection touches is contended. Internal to the server
// library.

#include "platform/ArrivalWatch.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>

#include "engine/WorkspacePool.hpp"

namespace portico::engine {

using namespace http;

class Connection;
struct ServiceCore;

struct Worker {
    explicit Worker(ServiceCore& serviceCore);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Connections that answered their last request and wait for the next one in a buffered
    // read, oldest first. Such a read costs no system call to start, but holds a workspace;
    // once a connection has waited through a whole sweep period (the settings'
    // idleSweepPeriod) it gives the workspace back.
    void EnlistWaiting(Connection& connection);
    void DelistWaiting(Connection& connection);

    ServiceCore& core;
    // Declared before the io_context: connections destroyed with the context give their
    // workspaces back to it and leave the list.
    WorkspacePool pool;
    Connection* oldestWaiting = nullptr;
    Connection* newestWaiting = nullptr;
    std::uint64_t sweeps = 0;
    bool sweeperArmed = false;
    // Only this worker's thread runs the context; the listener's thread hands it new
    // connections.
    asio::io_context context{1};
    // Keeps run() going while the worker has no connection.
    asio::executor_work_guard<asio::io_context::executor_type> busy{context.get_executor()};
    // Declared after the context, which they need to the end.
    asio::steady_timer sweeper{context};
    // Connections waiting without buffers for their next request.
    platform::ArrivalWatch arrivals{context};

  private:
    void ArmSweeper();
    void Sweep();
};

} // namespace portico::engine
