#include "engine/AcceptLoop.hpp"

#include "engine/AsioTransport.hpp"
#include "engine/Await.hpp"
#include "engine/ServedConnection.hpp"
#include "http/OverloadReply.hpp"
#include "platform/DescriptorShortage.hpp"
#include "platform/Sockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace portico::engine {

using namespace http;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

platform::Task<void> SendRefusal(ServiceCore& core, std::unique_ptr<Transport> transport) {
    std::string reply;
    FormatOverloadReply(core.settings, core.DateText(), reply);
    // Nothing is read first: the reply goes out at once and the socket closes with the frame.
    const SendResult sent = transport->Send(reply, false);
    if (sent.outcome == SendOutcome::Pending) {
        co_await transport->FinishSend();
    }
}

} // namespace

void RefuseConnection(Worker& worker, std::unique_ptr<Transport> transport) {
    asio::co_spawn(worker.context, SendRefusal(worker.core, std::move(transport)), asio::detached);
}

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
            // The accept loop's end is the service's end; running connections are not waited for.
            core.EndService(kind == platform::AcceptFailure::ListenerGone ? std::error_code{}
                                                                          : error);
            co_return;
        }
        next = next + 1 == core.workers.size() ? 0 : next + 1;
        // Where the listener hands a connection over with its first bytes, its request is read
        // at once; elsewhere it waits for them first. The connection starts on its worker's
        // thread, which makes its coroutine frames there and so from that thread's own
        // recycled memory; this thread's own connections start at once.
        asio::dispatch(worker.context,
                       [&worker, socket = std::move(socket), arrivesWithRequest]() mutable {
                           StartConnection<AsioTransport>(worker, worker.context, std::move(socket),
                                                          arrivesWithRequest);
                       });
    }
}

} // namespace portico::engine
