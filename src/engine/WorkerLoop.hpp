#pragma once
// What runs a worker's connections when it is not Asio's event loop: a loop of the worker's own
// over a system interface that Asio does not drive, which accepts its connections itself.
// Internal to the engine.

namespace portico::engine {

class WorkerLoop {
  public:
    virtual ~WorkerLoop() = default;
    WorkerLoop() = default;
    WorkerLoop(const WorkerLoop&) = delete;
    WorkerLoop& operator=(const WorkerLoop&) = delete;

    // Serves on the calling thread, the worker's, until Stop; by then every connection it
    // served is closed.
    virtual void Run() = 0;
    // Asks Run to end; any thread may call it, before or while Run runs.
    virtual void Stop() = 0;
};

} // namespace portico::engine
