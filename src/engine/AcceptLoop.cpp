#include "engine/AcceptLoop.hpp"

#include "engine/AsioTransport.hpp"
#include "engine/Await.hpp"
#include "engine/Connection.hpp"
#include "http/OverloadReply.hpp"
#include "platform/DescriptorShortage.hpp"
#include "platform/Sockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace portico::engine {

using namespace http;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

// A connection and its transport, in one allocation. The connection goes first, so it has
// ended (its admission given back) by the time the transport closes the socket.
struct ServedConnection {
    ServedConnection(Worker& worker, platform::ConnectionSocket socket, bool arrivesWithRequest)
        : transport(worker.context, std::move(socket), arrivesWithRequest),
          connection(transport, worker) {}

    AsioTransport transport;
    Connection connection;
};

platform::Task<void> RefuseConnection(ServiceCore& core, platform::ConnectionSocket socket) {
    std::string reply;
    FormatOverloadReply(core.settings, core.DateText(), reply);
    // Nothing is read first: the reply goes out at once and the socket closes with the frame.
    co_await asio::async_write(socket.Adopt(), asio::buffer(reply), kAwait);
}

} // namespace

// Accepted sockets are dealt round the workers, each created on the io_context that will
// serve it.
platform::Task<void> AcceptConnections(ServiceCore& core, std::promise<void>* begun) {
    const auto executor = co_await asio::this_coro::executor;
    if (begun != nullptr) {
        begun->set_value();
    }
    asio::steady_timer pause(executor);
    const bool arrivesWithRequest = platform::AcceptsWithFirstBytes(*core.acceptor);
    std::size_t next = 0;
    for (;;) {
        Worker& worker = *core.workers[next];
        // Accepted non-blocking: a read must return at once when the request is not there yet.
        auto [error, socket] = co_await platform::AcceptConnection(*core.acceptor, worker.context);
        if (error) {
            const platform::AcceptFailure kind = platform::ClassifyAcceptFailure(error);
            if (kind == platform::AcceptFailure::RetryLater) {
                // Handles kept open for reuse are given back first; when there are none left,
                // waiting lets connections end and free theirs. Giving up would end the whole
                // service over a passing shortage.
                if (platform::IsDescriptorShortage(error) &&
                    platform::RelieveDescriptorShortage()) {
                    continue;
                }
                pause.expires_after(kAcceptRetryPause);
                co_await pause.async_wait(kAwait);
                continue;
            }
            if (kind == platform::AcceptFailure::SkipPeer) {
                continue;
            }
            core.acceptResult =
                kind == platform::AcceptFailure::ListenerGone ? std::error_code{} : error;
            // The accept loop's end is the service's end; running connections are not waited for.
            core.StopWorkers();
            co_return;
        }
        next = next + 1 == core.workers.size() ? 0 : next + 1;
        if (core.admission.TryAdmit()) {
            // Where the listener hands a connection over with its first bytes, its request is
            // read at once; elsewhere it waits for them first.
            auto served =
                std::make_unique<ServedConnection>(worker, std::move(socket), arrivesWithRequest);
            // The loop starts on its worker's thread, which makes its coroutine frames there
            // and so from that thread's own recycled memory; this thread's own connections
            // start at once. The connection lives as long as its loop.
            asio::dispatch(
                worker.context, [&context = worker.context, served = std::move(served)]() mutable {
                    Connection& connection = served->connection;
                    asio::co_spawn(context, connection.Serve(),
                                   [served = std::move(served)](const std::exception_ptr&) {});
                });
        } else {
            asio::co_spawn(worker.context, RefuseConnection(core, std::move(socket)),
                           asio::detached);
        }
    }
}

} // namespace portico::engine
