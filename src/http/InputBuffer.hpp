#pragma once
// A connection's input buffer: a fixed block of readBufferBytes that holds the bytes received
// and not yet consumed. Unconsumed bytes carry over between requests (pipelining). The block is
// only compacted when more room is needed, never while views into a request are in use.

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace portico::http {

class InputBuffer {
  public:
    explicit InputBuffer(std::size_t capacity)
        : data_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

    std::size_t Capacity() const {
        return capacity_;
    }
    std::size_t Size() const {
        return end_ - begin_;
    }
    bool Empty() const {
        return begin_ == end_;
    }
    bool Full() const {
        return Size() == capacity_;
    }

    // The bytes received and not yet consumed.
    std::span<char> Bytes() {
        return {data_.get() + begin_, end_ - begin_};
    }

    // Room for the next read. Moves the unconsumed bytes to the front first when the room at
    // the end has run out, which invalidates every view into the buffer.
    std::span<char> FreeSpace() {
        if (end_ == capacity_ && begin_ > 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return {data_.get() + end_, capacity_ - end_};
    }

    void Commit(std::size_t received) {
        end_ += received;
    }
    // Forgets every byte held, as when the buffer passes to another connection.
    void Clear() {
        begin_ = end_ = 0;
    }
    void Consume(std::size_t used) {
        begin_ += used;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace portico::http
