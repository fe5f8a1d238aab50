#pragma once
// Serving through an io_uring of each worker's own, where the system allows it; where it does
// not, Asio's event loop serves, with the same bytes on the wire. Nobody chooses: the service
// asks the system as it starts. Internal to the engine.

#include "engine/WorkerLoop.hpp"

#include <asio/ip/tcp.hpp>

#include <memory>

namespace portico::engine {

struct Worker;

// Whether this system sets up the rings the workers need. No where a seccomp profile denies
// io_uring, where the administrator has disabled it, on kernels without a multishot receive
// into a ring of buffers, and in builds without io_uring (Windows).
bool RingsUsable();

// A ring for `worker` that accepts connections from `listener` itself, to be run on the
// worker's thread; nullptr when the system refuses it.
std::unique_ptr<WorkerLoop> OpenRingLoop(Worker& worker,
                                         asio::ip::tcp::acceptor::native_handle_type listener);

} // namespace portico::engine
