#pragma once
// A connection and its transport in one allocation, and how a worker starts serving one.
// Internal to the engine.

#include "engine/Connection.hpp"
#include "engine/ServiceCore.hpp"
#include "engine/Transport.hpp"
#include "engine/Worker.hpp"

#include <asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace portico::engine {

// Sends the overload reply through `transport`, then closes it. On the worker's thread.
void RefuseConnection(Worker& worker, std::unique_ptr<Transport> transport);

template <class TransportType> class ServedConnection final : private Arrival {
  public:
    template <class... Arguments>
    explicit ServedConnection(Worker& worker, Arguments&&... arguments)
        : transport_(std::forward<Arguments>(arguments)...), connection_(transport_, worker),
          worker_(worker) {}

    // Serves the connection on its worker, from the worker's thread, until it ends, then
    // destroys it: at once, or once its first bytes are there where the transport can wait
    // for them without a coroutine.
    static void Start(std::unique_ptr<ServedConnection> served) {
        if (served->transport_.AwaitFirstBytes(*served)) {
            // Owned by the wait: Arrived takes it back.
            static_cast<void>(served.release());
            return;
        }
        Spawn(std::move(served));
    }

  private:
    void Arrived() override {
        Spawn(std::unique_ptr<ServedConnection>(this));
    }

    // The coroutine frames are made on the worker's thread, from its own recycled memory;
    // the connection lives as long as its loop.
    static void Spawn(std::unique_ptr<ServedConnection> served) {
        ServedConnection& running = *served;
        asio::co_spawn(running.worker_.context, running.connection_.Serve(),
                       [served = std::move(served)](const std::exception_ptr&) {});
    }

    // The connection goes first, so it has ended (its admission given back) by the time the
    // transport closes the socket.
    TransportType transport_;
    Connection connection_;
    Worker& worker_;
};

// Serves a new connection on `worker` through a transport made of `arguments`, if the
// connection limit admits it; one over the limit gets the overload reply instead. On the
// worker's thread.
template <class TransportType, class... Arguments>
void StartConnection(Worker& worker, Arguments&&... arguments) {
    if (!worker.core.admission.TryAdmit()) {
        RefuseConnection(worker,
                         std::make_unique<TransportType>(std::forward<Arguments>(arguments)...));
        return;
    }
    ServedConnection<TransportType>::Start(std::make_unique<ServedConnection<TransportType>>(
        worker, std::forward<Arguments>(arguments)...));
}

} // namespace portico::engine
