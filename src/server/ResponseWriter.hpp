#pragma once
// Turns an HttpResponse into the bytes on the wire: status line, head fields in their fixed
// order, and the body, through the connection's output buffer. Decides nothing about keeping
// the connection open and never flushes except when the buffer is full or a large body follows.

#include "platform/Files.hpp"
#include "server/HttpResponse.hpp"
#include "server/ServiceSettings.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace portico::server {

// The reason phrase after a status code; "Unknown Status Code" for codes without an entry.
std::string_view ReasonPhrase(int status);

// Stream bodies up to this length are copied through the output buffer; longer ones go to the
// socket directly, right behind what the buffer holds.
inline constexpr std::int64_t kLargestBufferedStream = 8192;

// A connection's output buffer: a fixed block that collects answers until they are flushed.
class OutputBuffer {
  public:
    explicit OutputBuffer(std::size_t capacity)
        : data_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

    std::span<const char> Bytes() const {
        return {data_.get(), size_};
    }
    bool Empty() const {
        return size_ == 0;
    }
    std::span<char> FreeSpace() {
        return {data_.get() + size_, capacity_ - size_};
    }
    void Commit(std::size_t written) {
        size_ += written;
    }
    // Copies as much of `bytes` as fits and says how much that was.
    std::size_t Put(std::string_view bytes) {
        const std::size_t count = std::min(bytes.size(), capacity_ - size_);
        std::memcpy(data_.get() + size_, bytes.data(), count);
        size_ += count;
        return count;
    }
    void Clear() {
        size_ = 0;
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Where SerializeResponse writes: the connection, or a recording sink in tests.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    virtual OutputBuffer& Output() = 0;
    // Kept by the connection so building a head allocates nothing once it has grown.
    virtual std::string& HeadScratch() = 0;
    // Writes out everything buffered and empties the buffer.
    virtual asio::awaitable<std::error_code> FlushOutput() = 0;
    // Sends what the buffer holds, then `count` bytes of the file from its start without passing
    // them through the buffer, and empties the buffer.
    virtual asio::awaitable<std::error_code> TransmitFile(const platform::File& file,
                                                          std::int64_t count) = 0;
};

// Builds the status line and head into `head` in one pass. Settles the content length first:
// a byte body that is sent, or withheld but not empty, announces its own length.
void BuildResponseHead(HttpResponse& response, const ServiceSettings& settings,
                       std::string_view date, std::string& head);

// Appends the head and, unless it is withheld, the body to the sink's output buffer, flushing
// whenever the buffer fills. A stream body is copied for exactly its declared length and then
// closed (closed right after the head when withheld, and closed on failure too). Fails on a
// failed write and on a stream that ends early or fails; the connection is then finished.
asio::awaitable<std::error_code> SerializeResponse(HttpResponse& response,
                                                   const ServiceSettings& settings,
                                                   std::string_view date, ResponseSink& sink);

} // namespace portico::server
