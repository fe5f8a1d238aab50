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

class Transport {
  public:
    virtual ~Transport() = default;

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
};

} // namespace portico::engine
