#pragma once
// A response body that is not held in memory: the content of a file, of a length declared when
// it is attached. The connection service copies it and closes it exactly once.

#include "platform/Files.hpp"
#include "platform/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace portico::http {

// Stream bodies up to this length are copied through the connection's output buffer behind
// their head; longer ones go to the socket directly, from their TransmitSource when they have
// one. So a stream needs a file of its own to transmit from only past this length, and the
// file service opens a handle for that only then; a smaller one may name a shared handle,
// which a transport that reads files as it sends reads with positioned reads.
inline constexpr std::int64_t kLargestBufferedStream = 8192;

class BodyStream {
  public:
    virtual ~BodyStream() = default;

    // Copies content from offset into `into`; 0 means the content has ended.
    virtual platform::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) = 0;

    // The file to hand to the system's file transmission or positioned reads, which name
    // their own offsets, or nullptr when the stream can only be read with ReadAt. Read
    // directly, the stream is read for exactly the length it was attached with.
    virtual const platform::File* TransmitSource() const = 0;

    // Gives back whatever the stream holds. Nothing is left to report: the answer has gone.
    virtual void Close() = 0;
};

} // namespace portico::http
