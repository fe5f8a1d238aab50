#pragma once
// The transport over a worker's io_uring. Bytes arrive through a multishot receive, armed once
// and left armed, into the worker's shared buffers. A connection waiting for them takes them
// from there as the completion resumes it; bytes it has not taken by the end of the round (it
// was busy sending, say) move to a spill buffer of its own, so the shared buffers never stay
// with a connection that does not read, and past a bound it stops receiving until it has
// taken them, leaving the rest to the socket's own buffer and the client to wait. A send is one
// submission in flight at a time, resubmitted by itself when the system took only part of it;
// large files leave through sendfile, waiting for room in the ring. Closing cancels what is in
// flight, then closes the socket through the ring; the socket's state lives on until the last
// of its completions is in. Internal to the engine.

#include "engine/Transport.hpp"
#include "engine/uring/Completion.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace portico::engine::uring {

class RingLoop;

// What the ring reports about one connection's socket. Outlives the transport until its last
// completion is in; then it frees itself.
class RingSocket final : private Completion {
  public:
    RingSocket(RingLoop& loop, int handle);
    RingSocket(const RingSocket&) = delete;
    RingSocket& operator=(const RingSocket&) = delete;

    int Handle() const {
        return handle_;
    }

    // Receives until bytes, the stream's end or a failure are there, then tells `arrival`;
    // no coroutine waits meanwhile.
    void AwaitFirstBytes(Arrival& arrival);
    // A failed wait is reported by the Receive that follows.
    platform::Task<void> WaitReadable();
    Received Receive(std::span<char> into);
    // `flags`: the system's send flags.
    SendResult Send(std::span<const char> bytes, int flags);
    platform::Task<std::error_code> FinishSend();
    // The file's read and the send, linked: a read that comes short cancels the send.
    platform::Task<FileSend> SendWithFile(std::span<const char> before, std::span<char> fileBytes,
                                          const platform::File& file, std::int64_t offset,
                                          int flags);
    // A file read through the ring.
    platform::Task<platform::Result<std::size_t>>
    ReadFile(const platform::File& file, std::int64_t offset, std::span<char> into);
    // Waits until the socket's send buffer has room.
    platform::Task<std::error_code> WaitWritable();
    void EndStream();

    // The transport is done with the socket: what is in flight is cancelled and the socket
    // closed; the object goes once their completions are in.
    void Close();

    // The round is over: bytes still in the shared buffers move to the spill buffer.
    void Spill();
    // The ring has buffers again after this socket found it empty.
    void BuffersBack();
    // The loop is ending: a connection waiting for bytes that no receive will bring is told.
    void Abandon();

  private:
    // What each of the socket's submissions is, told back by its completions.
    static constexpr unsigned kReceive = 1;
    static constexpr unsigned kSend = 2;
    static constexpr unsigned kPoll = 3;
    static constexpr unsigned kCancel = 4;
    static constexpr unsigned kClose = 5;
    static constexpr unsigned kRead = 6;
    // What the connection's coroutine waits for, if anything.
    enum class Waiting : std::uint8_t { Nothing, Bytes, Send, Read };
    // A buffer of the ring holding bytes not yet taken.
    struct Piece {
        std::uint16_t id;
        std::uint32_t length;
        std::uint32_t taken;
    };

    ~RingSocket() = default;
    void Complete(unsigned tag, int result, unsigned flags) override;
    void ArmReceive();
    void OnReceive(int result, unsigned flags);
    void OnSend(int result);
    void SubmitSend();
    // Bytes, the stream's end or a failure wait to be taken.
    bool HasNews() const {
        return firstPiece_ < pieces_.size() || spillTaken_ < spill_.size() || ended_ ||
               receiveError_;
    }
    void GiveBackPieces();
    platform::Task<int> Wait(Waiting what);
    void Wake(Waiting what, int result);
    // Bytes, the stream's end or a failure are there, or the loop is ending: the coroutine
    // waiting for bytes, or the arrival, is told.
    void TellBytes(int result);

    RingLoop& loop_;
    const int handle_;
    // Submissions of this socket whose last completion has not arrived yet.
    unsigned inFlight_ = 0;
    bool closed_ = false;
    Waiting waiting_ = Waiting::Nothing;
    // The one coroutine of the connection, while it waits.
    Resumer waiter_;
    // Told of the first bytes when no coroutine waits for them.
    Arrival* arrival_ = nullptr;

    // Received bytes in the order they came: those in the shared buffers, then the spill.
    std::vector<Piece> pieces_;
    std::size_t firstPiece_ = 0;
    std::vector<char> spill_;
    std::size_t spillTaken_ = 0;
    // On the loop's list of sockets holding shared buffers.
    bool holding_ = false;
    bool receiving_ = false;
    bool cancellingReceive_ = false;
    bool starved_ = false;
    bool ended_ = false;
    bool sendDone_ = false;
    std::error_code receiveError_;

    std::span<const char> unsent_;
    int sendFlags_ = 0;
    // What the file read linked before the send returned.
    int readResult_ = 0;
    std::error_code sendError_;
};

class UringTransport final : public Transport {
  public:
    UringTransport(RingLoop& loop, int handle);
    ~UringTransport() override;
    UringTransport(const UringTransport&) = delete;
    UringTransport& operator=(const UringTransport&) = delete;

    bool AwaitFirstBytes(Arrival& arrival) override;
    platform::Task<void> WaitReadable() override;
    Received Receive(std::span<char> into) override;
    SendResult Send(std::span<const char> bytes, bool last) override;
    platform::Task<std::error_code> FinishSend() override;
    platform::Task<std::error_code> SendFile(std::span<const char> head, const platform::File& file,
                                             std::int64_t count) override;
    void EndStream() override;
    bool SendsWithFileReads() const override;
    platform::Task<FileSend> SendWithFile(std::span<const char> before, std::span<char> fileBytes,
                                          const platform::File& file, std::int64_t offset,
                                          bool last) override;
    platform::Task<platform::Result<std::size_t>>
    ReadFile(const platform::File& file, std::int64_t offset, std::span<char> into) override;

  private:
    RingSocket& socket_;
};

} // namespace portico::engine::uring
