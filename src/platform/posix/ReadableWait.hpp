#pragma once
// Waiting for a socket to become readable without the system call Asio's own wait makes.
// Included by platform/Sockets.hpp, which describes WaitUntilReadable.
//
// Asio's reactor registers a socket with epoll for every event, edge-triggered, once, and each
// async_wait then asks epoll to report the socket's state anew (EPOLL_CTL_MOD), because an
// edge that came while nothing waited was dropped. When the socket was registered, or last
// found empty, on this thread and the reactor has not polled since, no edge can have been
// dropped: whatever arrives, or arrived since, is still to be reported. The wait here is
// filed like one of Asio's own reads, which the reactor queues without that call, and ends at
// the next report. It depends on how Asio 1.22's epoll reactor starts and completes a read,
// so any other reactor or version waits the ordinary way.

#include "platform/Sockets.hpp"

#include <asio/async_result.hpp>
#include <asio/detail/config.hpp>
#include <asio/version.hpp>

#include <system_error>
#include <utility>

#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define PORTICO_WAIT_ON_NEXT_EDGE 1
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <memory>
#endif

namespace portico::platform::posix {

// Reaches the socket's implementation (its descriptor, mode flags and reactor entry), which
// Asio keeps for classes derived from the socket.
struct SocketInternals : StreamSocket {
    static auto Implementation() {
        return &SocketInternals::impl_;
    }
};

#ifdef PORTICO_WAIT_ON_NEXT_EDGE

// Whether the reactor tries a read on the descriptor as it starts one: not once a read has
// emptied it and epoll has not reported it since (see MayHoldUnread).
bool AttemptsOnStart(asio::detail::epoll_reactor::per_descriptor_data state);

// The reactor a socket is registered with, or null for one that is not.
asio::detail::epoll_reactor*
RegisteredReactor(asio::detail::epoll_reactor::per_descriptor_data state);

// The reactor may try a read once as it starts it; this wait answers that attempt with "not
// yet" and every later one, made when epoll reports the socket, with "done".
template <typename Handler, typename IoExecutor>
class NextEdgeWaitOp : public asio::detail::reactor_op {
  public:
    ASIO_DEFINE_HANDLER_PTR(NextEdgeWaitOp);

    NextEdgeWaitOp(Handler& handler, const IoExecutor& executor, bool attemptedOnStart)
        : reactor_op(std::error_code(), &NextEdgeWaitOp::Perform, &NextEdgeWaitOp::Complete),
          handler_(std::move(handler)), work_(handler_, executor), started_(!attemptedOnStart) {}

    static status Perform(reactor_op* base) {
        auto* self = static_cast<NextEdgeWaitOp*>(base);
        return std::exchange(self->started_, true) ? done : not_done;
    }

    // As Asio's own wait completes: the operation's memory is freed before the handler runs,
    // and a handler destroyed unrun (the io_context going away) is never called.
    static void Complete(void* owner, asio::detail::operation* base, const std::error_code&,
                         std::size_t) {
        auto* self = static_cast<NextEdgeWaitOp*>(base);
        ptr p = {std::addressof(self->handler_), self, self};
        asio::detail::handler_work<Handler, IoExecutor> work(std::move(self->work_));
        asio::detail::binder1<Handler, std::error_code> bound(self->handler_, self->ec_);
        p.h = std::addressof(bound.handler_);
        p.reset();
        if (owner != nullptr) {
            asio::detail::fenced_block fence(asio::detail::fenced_block::half);
            work.complete(bound, bound.handler_);
        }
    }

  private:
    Handler handler_;
    asio::detail::handler_work<Handler, IoExecutor> work_;
    bool started_;
};

// Starts the wait on an open socket's or listener's implementation, as Asio would start a read
// on it, and completes on the I/O object's executor.
template <typename Executor, typename Implementation, typename Token>
auto WaitOnNextEdge(Executor executor, Implementation& implementation, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        // Taken by value: an awaitable token starts the wait only when it is awaited.
        [executor, &implementation](auto handler) {
            using Handler = decltype(handler);
            using Op = NextEdgeWaitOp<Handler, Executor>;
            // Asio finds a service under its registry's lock; a registered socket's entry
            // already names its reactor.
            asio::detail::epoll_reactor* reactor = RegisteredReactor(implementation.reactor_data_);
            if (reactor == nullptr) {
                reactor = &asio::use_service<asio::detail::epoll_reactor>(
                    asio::query(executor, asio::execution::context));
            }
            typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
            p.p = new (p.v) Op(handler, executor, AttemptsOnStart(implementation.reactor_data_));
            reactor->start_op(asio::detail::epoll_reactor::read_op, implementation.socket_,
                              implementation.reactor_data_, p.p, false, true);
            p.v = p.p = nullptr;
        },
        token);
}

#endif

} // namespace portico::platform::posix

namespace portico::platform {

template <typename Token> auto WaitUntilReadable(StreamSocket& socket, bool fresh, Token&& token) {
#ifdef PORTICO_WAIT_ON_NEXT_EDGE
    auto& implementation = (socket.*posix::SocketInternals::Implementation()).get_implementation();
    if (fresh || !posix::AttemptsOnStart(implementation.reactor_data_)) {
        return posix::WaitOnNextEdge(socket.get_executor(), implementation,
                                     std::forward<Token>(token));
    }
#else
    static_cast<void>(fresh);
#endif
    return socket.async_wait(StreamSocket::wait_read, std::forward<Token>(token));
}

} // namespace portico::platform
