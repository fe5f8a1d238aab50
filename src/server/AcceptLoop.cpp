#include "server/AcceptLoop.hpp"

#include "platform/DescriptorShortage.hpp"
#include "platform/Sockets.hpp"
#include "server/Await.hpp"
#include "server/Connection.hpp"
#include "server/OverloadReply.hpp"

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

namespace portico::server {

namespace {

constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

platform::Task<void> RefuseConnection(ServiceCore& core, platform::ConnectionSocket socket) {
    std::string reply;
    FormatOverloadReply(core.settings, core.DateText(), reply);
    // Nothing is read first: the reply goes out at once and the socket closes with the frame.
    co_await asio::async_write(socket.Waitable(), asio::buffer(reply), kAwait);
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
            // The connection gives the admission back as it closes, so a client that sees its
            // connection end can connect again at once.
            auto connection = std::make_unique<Connection>(std::move(socket), worker);
            // Where the listener hands a connection over with its first bytes, the request is
            // read at once; elsewhere a new connection is usually accepted before its request
            // arrives, and it waits first, without buffers. This thread's own connections
            // start here, not through the queue.
            asio::dispatch(worker.context,
                           [connection = std::move(connection), arrivesWithRequest]() mutable {
                               Connection::Begin(std::move(connection), arrivesWithRequest);
                           });
        } else {
            asio::co_spawn(worker.context, RefuseConnection(core, std::move(socket)),
                           asio::detached);
        }
    }
}

} // namespace portico::server
