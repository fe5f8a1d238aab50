#include "engine/uring/RingLoop.hpp"

#include "engine/Rings.hpp"
#include "engine/ServedConnection.hpp"
#include "engine/ServiceCore.hpp"
#include "engine/Worker.hpp"
#include "engine/uring/UringTransport.hpp"
#include "platform/DescriptorShortage.hpp"
#include "platform/Sockets.hpp"

#include <asio/post.hpp>

#include <array>
#include <cerrno>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace portico::engine {

bool RingsUsable() {
    return uring::RingLoop::Usable();
}

std::unique_ptr<WorkerLoop> OpenRingLoop(Worker& worker,
                                         asio::ip::tcp::acceptor::native_handle_type listener) {
    return uring::RingLoop::Open(worker, listener);
}

} // namespace portico::engine

namespace portico::engine::uring {

namespace {

// Submission entries per ring. A round with more to submit submits early and goes on.
constexpr unsigned kEntries = 1024;
// Room for completions: multishot receives and accepts report more than once per submission.
constexpr unsigned kCompletions = 8 * kEntries;
// The receive buffers each worker's connections share (a power of two). A connection takes the
// bytes out of one as soon as its coroutine runs, so a few in use at once are the rule; one
// holds a whole usual request.
constexpr unsigned kBufferCount = 256;
constexpr std::size_t kBufferBytes = 4096;
// How long accepting pauses after running out of descriptors or memory.
constexpr long long kAcceptPauseSeconds = 1;

std::error_code SystemError(int negated) {
    return {-negated, std::system_category()};
}

// Sets a ring up with one issuer and its completions collected only as that issuer waits for
// them, where the kernel offers both; a kernel of before 6.1 gets the nearest it offers.
int SetUp(io_uring& ring, bool disabled) {
    const unsigned common =
        IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | (disabled ? IORING_SETUP_R_DISABLED : 0U);
    constexpr std::array kTiers = {
        IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
        IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
    };
    int result = -EINVAL;
    for (const unsigned tier : kTiers) {
        io_uring_params params{};
        params.flags = common | tier;
        params.cq_entries = kCompletions;
        result = io_uring_queue_init_params(kEntries, &ring, &params);
        if (result != -EINVAL) {
            return result;
        }
    }
    return result;
}

// A ring of `count` buffer slots, registered as the ring's buffer group; empty until buffers
// are added. nullptr when the system refuses.
io_uring_buf_ring* RegisterBufferRing(io_uring& ring, unsigned count) {
    const std::size_t bytes = count * sizeof(io_uring_buf);
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
    registration.ring_entries = count;
    registration.bgid = RingLoop::kBufferGroup;
    if (io_uring_register_buf_ring(&ring, &registration, 0) != 0) {
        ::munmap(memory, bytes);
        return nullptr;
    }
    auto* buffers = static_cast<io_uring_buf_ring*>(memory);
    io_uring_buf_ring_init(buffers);
    return buffers;
}

} // namespace

bool RingLoop::Usable() {
    io_uring ring{};
    if (SetUp(ring, false) != 0) {
        return false;
    }
    // One byte waiting on a socket pair is received through a multishot receive into a
    // one-buffer ring: the receive must report it and stay armed.
    bool works = false;
    io_uring_buf_ring* buffers = RegisterBufferRing(ring, 1);
    std::array<int, 2> pair{-1, -1};
    std::array<char, 64> buffer{};
    if (buffers != nullptr &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) == 0) {
        io_uring_buf_ring_add(buffers, buffer.data(), buffer.size(), 0, io_uring_buf_ring_mask(1),
                              0);
        io_uring_buf_ring_advance(buffers, 1);
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_recv_multishot(sqe, pair[0], nullptr, 0, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = kBufferGroup;
        const char byte = 'x';
        io_uring_cqe* cqe = nullptr;
        if (::write(pair[1], &byte, 1) == 1 && io_uring_submit_and_wait(&ring, 1) >= 0 &&
            io_uring_peek_cqe(&ring, &cqe) == 0) {
            works = cqe->res == 1 && (cqe->flags & IORING_CQE_F_MORE) != 0 &&
                    (cqe->flags & IORING_CQE_F_BUFFER) != 0;
        }
    }
    for (const int end : pair) {
        if (end >= 0) {
            ::close(end);
        }
    }
    io_uring_queue_exit(&ring);
    if (buffers != nullptr) {
        ::munmap(buffers, sizeof(io_uring_buf));
    }
    return works;
}

RingLoop::RingLoop(Worker& owner, ListenerHandle listener) : worker(owner), listener_(listener) {}

std::unique_ptr<RingLoop> RingLoop::Open(Worker& worker, ListenerHandle listener) {
    std::unique_ptr<RingLoop> loop(new RingLoop(worker, listener));
    if (SetUp(loop->ring_, true) != 0) {
        return nullptr;
    }
    loop->ringReady_ = true;
    loop->buffers_ = RegisterBufferRing(loop->ring_, kBufferCount);
    if (loop->buffers_ == nullptr) {
        return nullptr;
    }
    loop->buffersBytes_ = kBufferCount * sizeof(io_uring_buf);
    loop->bufferMemory_ = std::make_unique_for_overwrite<char[]>(kBufferCount * kBufferBytes);
    for (unsigned id = 0; id < kBufferCount; ++id) {
        io_uring_buf_ring_add(loop->buffers_, loop->bufferMemory_.get() + id * kBufferBytes,
                              kBufferBytes, static_cast<unsigned short>(id),
                              io_uring_buf_ring_mask(kBufferCount), static_cast<int>(id));
    }
    io_uring_buf_ring_advance(loop->buffers_, kBufferCount);
    loop->wakeHandle_ = ::eventfd(0, EFD_CLOEXEC);
    if (loop->wakeHandle_ < 0) {
        return nullptr;
    }
    return loop;
}

RingLoop::~RingLoop() {
    if (ringReady_) {
        io_uring_queue_exit(&ring_);
    }
    if (buffers_ != nullptr) {
        ::munmap(buffers_, buffersBytes_);
    }
    if (wakeHandle_ >= 0) {
        ::close(wakeHandle_);
    }
}

void RingLoop::Run() {
    Loop();
}

void RingLoop::Stop() {
    stopping_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (::write(wakeHandle_, &one, sizeof one) < 0) {
        // The counter cannot overflow from a few writes; a failure leaves nothing to do.
        return;
    }
}

void RingLoop::Loop() {
    const int enabled = io_uring_enable_rings(&ring_);
    if (enabled < 0) {
        state_ = State::Finished;
        worker.core.EndService(SystemError(enabled));
        return;
    }
    // Each round's system call then finds the ring without looking its descriptor up. A
    // refinement: a refusal costs nothing else.
    const bool registered = io_uring_register_ring_fd(&ring_) == 1;
    ArmWake();
    ArmAccept();
    while (!stopping_.load(std::memory_order_acquire) && SubmitAndWait()) {
        RunRound();
    }
    Drain();
    if (registered) {
        io_uring_unregister_ring_fd(&ring_);
    }
}

bool RingLoop::SubmitAndWait() {
    const int result = io_uring_submit_and_wait(&ring_, 1);
    // Interrupted, or completions to collect before more can be submitted: the next round
    // goes on.
    if (result >= 0 || result == -EINTR || result == -EAGAIN || result == -EBUSY) {
        return true;
    }
    worker.core.EndService(SystemError(result));
    return false;
}

void RingLoop::Hold(RingSocket& socket) {
    holding_.push_back(&socket);
}

void RingLoop::Unhold(RingSocket& socket) {
    std::erase(holding_, &socket);
}

void RingLoop::RunRound() {
    // The completions are handed out from inside the io_context, so the coroutines resume as
    // they would under Asio's own loop: their frames come from the thread's recycled memory,
    // and what they hand to the context runs before the next wait.
    asio::post(worker.context, [this] { Dispatch(); });
    worker.context.poll();
}

void RingLoop::Dispatch() {
    struct Done {
        void* to;
        int result;
        unsigned flags;
    };
    constexpr unsigned kBatch = 64;
    std::array<io_uring_cqe*, kBatch> found{};
    std::array<Done, kBatch> done{};
    for (;;) {
        const unsigned count = io_uring_peek_batch_cqe(&ring_, found.data(), kBatch);
        if (count == 0) {
            break;
        }
        // Copied out first: what a completion resumes may submit, and submitting may need the
        // completion queue's room.
        for (unsigned i = 0; i < count; ++i) {
            done[i] = {io_uring_cqe_get_data(found[i]), found[i]->res, found[i]->flags};
        }
        io_uring_cq_advance(&ring_, count);
        for (unsigned i = 0; i < count; ++i) {
            if ((done[i].flags & IORING_CQE_F_MORE) == 0) {
                --inFlight_;
            }
            if (done[i].to != nullptr) {
                // The address carries the tag in its low bits.
                auto* tagged = static_cast<char*>(done[i].to);
                const auto tag = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(tagged) &
                                                       Completion::kTagMask);
                reinterpret_cast<Completion*>(tagged - tag)
                    ->Complete(tag, done[i].result, done[i].flags);
            }
        }
    }
    // Connections that were waiting have taken their bytes by now; the shared buffers go
    // back from the others.
    spilling_.swap(holding_);
    for (RingSocket* socket : spilling_) {
        socket->Spill();
    }
    spilling_.clear();
}

void RingLoop::Drain() {
    state_ = State::Closing;
    io_uring_prep_cancel64(Prepare(nullptr, 0), 0, IORING_ASYNC_CANCEL_ANY);
    // A connection waiting for buffers to come back has no receive in flight to cancel.
    asio::post(worker.context, [this] {
        for (RingSocket* socket : std::exchange(starved_, {})) {
            socket->Abandon();
        }
    });
    // The cancelled operations resume their connections with a failure; each ends, and its
    // socket is cancelled and closed in turn.
    worker.context.poll();
    while (inFlight_ > 0 && SubmitAndWait()) {
        RunRound();
    }
    state_ = State::Finished;
}

io_uring_sqe* RingLoop::Prepare(Completion* to, unsigned tag) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
        // The round has more to submit than the ring holds: what it has goes now.
        io_uring_submit(&ring_);
        sqe = io_uring_get_sqe(&ring_);
    }
    io_uring_sqe_set_data64(sqe, to == nullptr ? 0 : to->Tagged(tag));
    ++inFlight_;
    return sqe;
}

void RingLoop::Reserve(unsigned count) {
    if (io_uring_sq_space_left(&ring_) < count) {
        io_uring_submit(&ring_);
    }
}

std::span<const char> RingLoop::Buffer(unsigned id, std::size_t length) const {
    return {bufferMemory_.get() + id * kBufferBytes, length};
}

void RingLoop::GiveBack(unsigned id) {
    io_uring_buf_ring_add(buffers_, bufferMemory_.get() + id * kBufferBytes, kBufferBytes,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBufferCount), 0);
    io_uring_buf_ring_advance(buffers_, 1);
    if (!starved_.empty()) {
        RingSocket* socket = starved_.back();
        starved_.pop_back();
        socket->BuffersBack();
    }
}

void RingLoop::Starve(RingSocket& socket) {
    starved_.push_back(&socket);
}

void RingLoop::Unstarve(RingSocket& socket) {
    std::erase(starved_, &socket);
}

void RingLoop::Complete(unsigned tag, int result, unsigned flags) {
    switch (tag) {
    case kAccept:
        OnAccept(result, flags);
        break;
    case kPause:
        if (!Closing()) {
            ArmAccept();
        }
        break;
    case kWake:
        if (!Closing() && !stopping_.load(std::memory_order_acquire)) {
            ArmWake();
        }
        break;
    default:
        break;
    }
}

void RingLoop::ArmAccept() {
    // Accepted non-blocking: sendfile must return when the send buffer is full rather than
    // hold the thread up.
    io_uring_prep_multishot_accept(Prepare(this, kAccept), listener_, nullptr, nullptr,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    accepting_ = true;
}

void RingLoop::OnAccept(int result, unsigned flags) {
    if ((flags & IORING_CQE_F_MORE) == 0) {
        accepting_ = false;
    }
    if (result >= 0) {
        if (Closing()) {
            ::close(result);
            return;
        }
        // Sockets near the descriptor limit make the file cache give idle handles back, as
        // they do when Asio accepts.
        if (platform::NearDescriptorLimit(result)) {
            platform::RelieveDescriptorShortage();
        }
        StartConnection<UringTransport>(worker, *this, result);
        if (!accepting_) {
            ArmAccept();
        }
        return;
    }
    if (Closing()) {
        return;
    }
    const std::error_code error = SystemError(result);
    switch (platform::ClassifyAcceptFailure(error)) {
    case platform::AcceptFailure::RetryLater:
        // Handles kept open for reuse are given back first; when there are none left, waiting
        // lets connections end and free theirs. Giving up would end the whole service over a
        // passing shortage.
        if (platform::IsDescriptorShortage(error) && platform::RelieveDescriptorShortage()) {
            if (!accepting_) {
                ArmAccept();
            }
            return;
        }
        if (!accepting_) {
            pause_ = {kAcceptPauseSeconds, 0};
            io_uring_prep_timeout(Prepare(this, kPause), &pause_, 0, 0);
        }
        return;
    case platform::AcceptFailure::SkipPeer:
        if (!accepting_) {
            ArmAccept();
        }
        return;
    case platform::AcceptFailure::ListenerGone:
        worker.core.EndService({});
        return;
    case platform::AcceptFailure::Fatal:
        worker.core.EndService(error);
        return;
    }
}

void RingLoop::ArmWake() {
    io_uring_prep_read(Prepare(this, kWake), wakeHandle_, &wakeValue_, sizeof wakeValue_, 0);
}

} // namespace portico::engine::uring
