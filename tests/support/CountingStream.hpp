#pragma once
// A body stream with no content that counts how often it is closed, for tests that check every
// way of dropping a response body closes its stream exactly once.

#include "http/BodyStream.hpp"

namespace portico::testing {

class CountingStream final : public http::BodyStream {
  public:
    explicit CountingStream(int& closes) : closes_(closes) {}
    platform::Result<std::size_t> ReadAt(std::int64_t, std::span<char>) override {
        return std::size_t{0};
    }
    const platform::File* TransmitSource() const override {
        return nullptr;
    }
    void Close() override {
        ++closes_;
    }

  private:
    int& closes_;
};

} // namespace portico::testing
