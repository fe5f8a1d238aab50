#pragma once
// Turns an HttpResponse into the bytes on the wire: status line, head fields in their fixed
// order, and the body, through the connection's output buffer. Decides nothing about keeping
// the connection open and never flushes except when the buffer is full or a large body follows.

#include "http/BodyStream.hpp"
#include "http/HttpResponse.hpp"
#include "http/ServiceSettings.hpp"
#include "platform/Files.hpp"
#include "platform/Task.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace portico::http {

// The reason phrase after a status code; "Unknown Status Code" for codes without an entry.
std::string_view ReasonPhrase(int status);

// How far a connection's output buffer may grow beyond its configured size while answers
// collect in it: a burst of pipelined answers, or a head with a file of up to
// kLargestBufferedStream bytes, then leaves in one write and each file is read in one piece.
inline constexpr std::size_t kLargestOutputBuffer = std::size_t{64} * 1024;

// A connection's output buffer: a block that collects answers until they are flushed. It
// starts at its configured size and grows on request up to its limit; Shrink returns it to
// its starting size.
class OutputBuffer {
  public:
    explicit OutputBuffer(std::size_t capacity, std::size_t limit = 0)
        : data_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity),
          initialCapacity_(capacity), limit_(std::max(capacity, limit)) {}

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
        if (count == 0) {
            // An empty view may have no bytes behind it at all (a withheld body).
            return 0;
        }
        std::memcpy(data_.get() + size_, bytes.data(), count);
        size_ += count;
        return count;
    }
    // Makes room for `count` more bytes if the limit allows, keeping what is buffered. False
    // (and nothing changed) when it does not.
    bool MakeRoom(std::size_t count) {
        if (capacity_ - size_ >= count) {
            return true;
        }
        if (count > limit_ - size_) {
            return false;
        }
        const std::size_t grown = std::min(limit_, std::max(capacity_ * 2, size_ + count));
        auto data = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = grown;
        return true;
    }
    void Clear() {
        size_ = 0;
    }
    // Drops the first `count` bytes, which have been written, keeping the rest in order.
    void Consume(std::size_t count) {
        if (count == 0) {
            return;
        }
        std::memmove(data_.get(), data_.get() + count, size_ - count);
        size_ -= count;
    }
    // Empties the buffer and gives back what it grew by.
    void Shrink() {
        size_ = 0;
        if (capacity_ != initialCapacity_) {
            data_ = std::make_unique_for_overwrite<char[]>(initialCapacity_);
            capacity_ = initialCapacity_;
        }
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t initialCapacity_;
    std::size_t limit_;
    std::size_t size_ = 0;
};

// Where SerializeResponse writes: the connection, or a recording sink in tests.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    virtual OutputBuffer& Output() = 0;
    // Kept by the connection for a head that does not fit the buffer, so building one allocates
    // nothing once it has grown.
    virtual std::string& HeadScratch() = 0;
    // Writes out everything buffered and empties the buffer.
    virtual platform::Task<std::error_code> FlushOutput() = 0;
    // Sends what the buffer holds, then `count` bytes of the file from its start without passing
    // them through the buffer, and empties the buffer.
    virtual platform::Task<std::error_code> TransmitFile(const platform::File& file,
                                                         std::int64_t count) = 0;
    // Whether the sink reads a file body of `count` bytes, no more than a buffered body, into
    // the buffer and sends it with what the buffer holds in one go (SendFileBytes), which it
    // then has room for, rather than the writer reading it in.
    virtual bool SendsFileBytes(std::int64_t count);
    // Sends what the buffer holds followed by `count` bytes of the file from its start, read
    // at the moment they leave, and empties the buffer. As for a body read into the buffer, a
    // file that ends before `count` bytes fails the answer and nothing leaves.
    virtual platform::Task<std::error_code> SendFileBytes(const platform::File& file,
                                                          std::int64_t count);
};

// Builds the status line and head into `head`. Settles the content length first: a byte body
// that is sent, or withheld but not empty, announces its own length.
void BuildResponseHead(HttpResponse& response, const ServiceSettings& settings,
                       std::string_view date, std::string& head);

// Writes an answer whose body is held in memory, head and body, into `output` when it has room
// for both, as it may grow: the usual answer then costs no suspension. False, with nothing in
// `output` changed, for a stream body or an answer that does not fit; SerializeResponse writes
// those.
bool SerializeIntoBuffer(HttpResponse& response, const ServiceSettings& settings,
                         std::string_view date, OutputBuffer& output);
// Appends the head and, unless it is withheld, the body to the sink's output buffer, flushing
// whenever the buffer fills. A stream body is copied for exactly its declared length and then
// closed (closed right after the head when withheld, and closed on failure too). Fails on a
// failed write and on a stream that ends early or fails; the connection is then finished.
platform::Task<std::error_code> SerializeResponse(HttpResponse& response,
                                                  const ServiceSettings& settings,
                                                  std::string_view date, ResponseSink& sink);

} // namespace portico::http
