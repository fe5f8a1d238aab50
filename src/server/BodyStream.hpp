#pragma once
// A response body that is not held in memory: the content of a file, of a length declared when
// it is attached. The connection service copies it and closes it exactly once.

#include "platform/Files.hpp"
#include "platform/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace portico::server {

class BodyStream {
  public:
    virtual ~BodyStream() = default;

    // Copies content from offset into `into`; 0 means the content has ended.
    virtual platform::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) = 0;

    // The file to hand to the system's file transmission, positioned at the start of the
    // content, or nullptr when the stream can only be read with ReadAt.
    virtual const platform::File* TransmitSource() const = 0;

    // Gives back whatever the stream holds. Reports a handle that could not be kept for reuse.
    virtual std::error_code Close() = 0;
};

} // namespace portico::server
