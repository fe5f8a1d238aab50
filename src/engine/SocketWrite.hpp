#pragma once
// Writing to an accepted socket: an attempt that costs no suspension, and the wait for room that
// finishes what it left. Internal to the server library.

#include "platform/Sockets.hpp"
#include "platform/Task.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/socket_base.hpp>

#include <span>
#include <system_error>

namespace portico::engine {

enum class WriteOutcome {
    Done,           // every byte was written
    Failed,         // the write failed and the connection is finished
    WaitingForRoom, // the send buffer is full: WriteRemaining writes the rest
};

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Done;
    // Why, when the write failed.
    std::error_code error;
};

// Writes what the send buffer takes at once, advancing `buffers` past it: an answer that fits,
// which is nearly every one, goes out without the suspension, queued completion and resumption
// an asynchronous write costs. `flags` go with this attempt only.
inline WriteResult WriteAvailable(platform::ConnectionSocket& socket,
                                  std::span<asio::const_buffer> buffers,
                                  asio::socket_base::message_flags flags = 0) {
    const std::error_code error = platform::SendAvailable(socket, buffers, flags);
    if (!error) {
        return {};
    }
    if (error == asio::error::would_block) {
        return {WriteOutcome::WaitingForRoom, {}};
    }
    return {WriteOutcome::Failed, error};
}

// The rest of a write that WriteAvailable left WaitingForRoom: waits for room as often as it
// takes. The buffers' bytes must stay in place until it completes.
platform::Task<std::error_code> WriteRemaining(platform::ConnectionSocket& socket,
                                               std::span<const asio::const_buffer> buffers);

} // namespace portico::engine
