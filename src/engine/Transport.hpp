#pragma once
// What the connection loop needs of a connected socket, and nothing more: wait until there is
// something to read (holding no buffer), take what has arrived, send bytes and see them gone,
// send part of a file, end the stream, close. Each transport keeps its own fast paths inside these
// calls; the loop above is written once for all of them.

#include "platform/Files.hpp"
#include "platform/Task.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace portico::engine {

// What Receive took.
struct Received {
    std::size_t count = 0;
    // Empty with count > 0; eof when the stream has ended; would_block when nothing has
    // arrived yet (WaitReadable says when something has); anything else: the read failed.
    std::error_code error;
};

enum class SendOutcome {
    Done,    // every byte has gone to the system
    Failed,  // the connection is finished
    Pending, // `sent` bytes have gone; the transport holds on to the rest until FinishSend
};

struct SendResult {
    SendOutcome outcome = SendOutcome::Done;
    std::size_t sent = 0;
    // Why, when the send failed.
    std::error_code error;
};

// What SendWithFile did.
struct FileSend {
    // Bytes of the file read into place. Fewer than asked when the file ended first or the
    // read failed: nothing was sent then.
    std::size_t read = 0;
    // The read's failure, or the send's once everything was read.
    std::error_code error;
};

// Told once that a connection waiting for its first bytes, holding no coroutine, has them (or
// its stream has ended or failed, or the service is stopping).
class Arrival {
  public:
    virtual void Arrived() = 0;

  protected:
    Arrival() = default;
    ~Arrival() = default;
    Arrival(const Arrival&) = default;
    Arrival& operator=(const Arrival&) = default;
};

class Transport {
  public:
    virtual ~Transport() = default;

    // Where the transport can wait for a new connection's first bytes with nothing of the
    // connection's but itself, it does and tells `arrival` once (true); a connection that
    // never sends costs no coroutine then. False: the caller serves at once.
    virtual bool AwaitFirstBytes(Arrival& /*arrival*/) {
        return false;
    }

    // Suspends, holding no buffer of the connection's, until the socket probably has bytes to
    // read, or its stream has ended or failed: the Receive that follows says which, or that
    // nothing has come after all (then the loop waits again). A failed wait is reported by
    // that Receive too.
    virtual platform::Task<void> WaitReadable() = 0;

    // Takes what has arrived, at most `into.size()` bytes, without waiting.
    virtual Received Receive(std::span<char> into) = 0;

    // Sends `bytes`: at once as far as the system takes them, or, where the transport hands
    // sends to the system asynchronously, by starting the send. `last`: nothing but the end of
    // the stream follows, so the bytes may wait to leave with it. When the outcome is Pending,
    // the bytes stay untouched, and the caller sends nothing else, until FinishSend is done.
    virtual SendResult Send(std::span<const char> bytes, bool last) = 0;

    // Suspends until the rest of a send left Pending has gone to the system, or the send has
    // failed and the connection is finished.
    virtual platform::Task<std::error_code> FinishSend() = 0;

    // Sends `head`, then `count` bytes of the file from its start, without passing the file's
    // bytes through the connection's buffers. A file that ends before `count` bytes fails the
    // send after the bytes it had.
    virtual platform::Task<std::error_code>
    SendFile(std::span<const char> head, const platform::File& file, std::int64_t count) = 0;

    // Ends the stream towards the client after what has been sent; the socket stays open.
    virtual void EndStream() = 0;

    // Whether the transport hands a file's read and the send of its bytes to the system
    // together (SendWithFile), and reads files the same way (ReadFile). Where it does not, the
    // loop reads a small file into its buffer itself and sends it with the rest.
    virtual bool SendsWithFileReads() const {
        return false;
    }

    // Reads up to `into.size()` bytes of `file` from `offset`, as the file's own ReadAt would.
    // This one is that read.
    virtual platform::Task<platform::Result<std::size_t>>
    ReadFile(const platform::File& file, std::int64_t offset, std::span<char> into);

    // Reads `fileBytes.size()` bytes of `file` from `offset` into `fileBytes`, which lies right
    // behind `before` in one buffer, and sends `before` and them as one send. The bytes go
    // nowhere unless the file held them all; the caller then learns how many it read.
    // Everything stays untouched until the result is in. This one reads, then sends.
    virtual platform::Task<FileSend> SendWithFile(std::span<const char> before,
                                                  std::span<char> fileBytes,
                                                  const platform::File& file, std::int64_t offset,
                                                  bool last);
};

} // namespace portico::engine
