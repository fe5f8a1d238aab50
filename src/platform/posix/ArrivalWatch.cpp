#include "platform/ArrivalWatch.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <utility>

namespace portico::platform {

namespace {

// Reports taken from the epoll set per call; a full batch is followed by another call.
constexpr int kReportsPerCall = 64;

} // namespace

struct ArrivalWatch::State {
    State(ArrivalWatch& owner, asio::io_context& context) : watch(owner), set(context) {}

    // Has Asio's event loop wait for the set to hold reports, unless it already does.
    void Arm() {
        if (armed) {
            return;
        }
        armed = true;
        set.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code error) {
            // The only error is the cancellation as the watch goes away: nothing is left to
            // touch then.
            if (!error) {
                armed = false;
                TakeReports();
            }
        });
    }

    void TakeReports() {
        std::array<epoll_event, kReportsPerCall> reports{};
        for (;;) {
            const int count = ::epoll_wait(set.native_handle(), reports.data(), kReportsPerCall, 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // The interest is one-shot, so a batch names each owner once at most; an owner's
            // report may close its socket, which takes it out of the set, and never ends
            // another owner: no report of a batch names an owner that is gone.
            for (int i = 0; i < count; ++i) {
                auto* owner = static_cast<ArrivalOwner*>(reports[i].data.ptr);
                owner->Arrived(watch.Release(owner), {});
            }
            if (count < kReportsPerCall) {
                break;
            }
        }
        if (watch.firstWatched_ != nullptr) {
            Arm();
        }
    }

    ArrivalWatch& watch;
    // The epoll set, as Asio sees it.
    asio::posix::stream_descriptor set;
    bool armed = false;
};

ArrivalWatch::ArrivalWatch(asio::io_context& context)
    : state_(std::make_unique<State>(*this, context)) {
    // Without a set of its own (out of descriptors or memory), every wait goes through Asio.
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set >= 0) {
        std::error_code error;
        state_->set.assign(set, error);
        if (error) {
            ::close(set);
        }
    }
}

ArrivalWatch::~ArrivalWatch() {
    while (firstWatched_ != nullptr) {
        Release(firstWatched_);
    }
}

void ArrivalWatch::Watch(ConnectionSocket& socket, std::unique_ptr<ArrivalOwner> owner) {
    if (socket.unadopted_ && state_->set.is_open()) {
        // One report per wait: the next wait re-arms the descriptor.
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        interest.data.ptr = owner.get();
        const int operation = socket.watched_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(state_->set.native_handle(), operation, socket.NativeHandle(), &interest) ==
            0) {
            socket.watched_ = true;
            Hold(owner.release());
            state_->Arm();
            return;
        }
    }
    // A socket Asio already has (or one the set could not take) waits through Asio.
    WaitThroughAsio(socket, std::move(owner));
}

} // namespace portico::platform
