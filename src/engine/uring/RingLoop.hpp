#pragma once
// One worker's io_uring and the loop around it: the worker's thread submits everything its
// connections ask for in one system call per round, which also waits for and collects what
// completed, and runs the coroutines those completions resume. The worker's io_context stays
// the queue of ready coroutines, and the completions are handed out from inside it. The ring
// accepts its connections itself (a multishot accept on the shared listener) and receives into a
// ring of buffers shared by its connections, so a connection that waits holds none. Internal to the
// engine.

#include "engine/WorkerLoop.hpp"
#include "engine/uring/Completion.hpp"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <liburing.h>
#include <memory>
#include <span>
#include <vector>

namespace portico::engine {
struct Worker;
}

namespace portico::engine::uring {

class RingSocket;

class RingLoop final : public WorkerLoop, private Completion {
  public:
    using ListenerHandle = asio::ip::tcp::acceptor::native_handle_type;

    // Sets the ring up, disabled until Run enables it on the worker's thread (the only one that
    // may submit to it); nullptr when the system refuses.
    static std::unique_ptr<RingLoop> Open(Worker& worker, ListenerHandle listener);
    // Whether a ring of this kind can be set up here at all, and a multishot receive into a
    // ring of buffers works on it.
    static bool Usable();

    ~RingLoop() override;

    void Run() override;
    void Stop() override;

    // For the connections on this ring.

    // A submission entry, its completion reporting to `to` with `tag`; submitted with the
    // round's others. `to` may be null: nothing is told of the completion.
    io_uring_sqe* Prepare(Completion* to, unsigned tag);
    // Makes sure the next `count` Prepare calls land in one submission, so that linked entries
    // stay together.
    void Reserve(unsigned count);

    // The loop is ending: no new operation may start; those in flight are being cancelled.
    bool Closing() const {
        return state_ != State::Running;
    }
    // The loop has ended and its ring submits nothing more.
    bool Finished() const {
        return state_ == State::Finished;
    }

    // The receive buffers.
    static constexpr unsigned kBufferGroup = 0;
    std::span<const char> Buffer(unsigned id, std::size_t length) const;
    // Puts a buffer back in the ring once its bytes have been taken. A socket that found the
    // ring empty may receive again.
    void GiveBack(unsigned id);
    // A socket found the ring empty and waits for buffers to come back; or no longer does.
    void Starve(RingSocket& socket);
    void Unstarve(RingSocket& socket);
    // A socket holds shared buffers: at the end of the round, what it has not taken of them
    // moves to a buffer of its own. Or it no longer holds any.
    void Hold(RingSocket& socket);
    void Unhold(RingSocket& socket);

    Worker& worker;

  private:
    enum class State { Running, Closing, Finished };
    // What each of the loop's own submissions is, told back by its completions.
    static constexpr unsigned kAccept = 1;
    static constexpr unsigned kPause = 2;
    static constexpr unsigned kWake = 3;

    RingLoop(Worker& owner, ListenerHandle listener);
    void Loop();
    // Submits the round's entries and waits until at least one completion is in.
    bool SubmitAndWait();
    // Hands every completion that is in to what it reports to, and runs what that makes
    // ready.
    void RunRound();
    void Dispatch();
    // Cancels everything in flight and serves on until every connection has ended and every
    // completion is in.
    void Drain();

    void Complete(unsigned tag, int result, unsigned flags) override;
    void ArmAccept();
    void OnAccept(int result, unsigned flags);
    void ArmWake();

    io_uring ring_{};
    bool ringReady_ = false;
    const ListenerHandle listener_;
    State state_ = State::Running;
    // Submissions whose last completion has not arrived yet.
    std::size_t inFlight_ = 0;
    std::atomic<bool> stopping_{false};
    // Written by Stop to wake the loop; its read stays in flight while the loop runs.
    int wakeHandle_ = -1;
    std::uint64_t wakeValue_ = 0;
    // Accepting pauses for a while after running out of descriptors or memory.
    __kernel_timespec pause_{};
    bool accepting_ = false;

    io_uring_buf_ring* buffers_ = nullptr;
    std::size_t buffersBytes_ = 0;
    std::unique_ptr<char[]> bufferMemory_;
    std::vector<RingSocket*> starved_;
    std::vector<RingSocket*> holding_;
    std::vector<RingSocket*> spilling_;
};

} // namespace portico::engine::uring
