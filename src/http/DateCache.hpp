#pragma once
// The Date text every answer carries, formatted once a second by a background refresher and
// read without locks. It never formats per answer and never blocks a reader.

#include "http/HttpDate.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <thread>

namespace portico::http {

class DateCache {
  public:
    using Clock = std::chrono::system_clock::time_point (*)();

    // The refresher formats the clock's time again every `period`. Tests pass their own clock
    // and a long period so they never wait for a refresh.
    explicit DateCache(Clock clock = &std::chrono::system_clock::now,
                       std::chrono::milliseconds period = std::chrono::seconds(1));
    // Stops the refresher. The process-wide cache is never destroyed, so its refresher runs
    // until the process ends.
    ~DateCache();
    DateCache(const DateCache&) = delete;
    DateCache& operator=(const DateCache&) = delete;

    // The current text. The first call formats it and starts the refresher, exactly once
    // however many threads make that first call together. The view stays valid and unchanged
    // for several refresh periods, far longer than it takes to copy it into an answer.
    std::string_view Current();

    // Formats the clock's time now and publishes it: the refresher's step, which tests also
    // take by hand. One caller at a time.
    void Refresh();

    // The cache every connection of the process shares.
    static DateCache& Shared();

  private:
    void RunRefresher(const std::stop_token& stop);

    // Readers take a slot index in one atomic load; the refresher writes the slot after the
    // current one and then publishes it. A slot is rewritten only kSlots - 1 periods after it
    // stopped being current, so a reader copying it is never torn.
    static constexpr std::size_t kSlots = 8;
    std::array<std::array<char, kHttpDateLength>, kSlots> slots_{};
    std::atomic<std::size_t> current_{0};

    Clock clock_;
    std::chrono::milliseconds period_;
    std::once_flag started_;
    std::mutex wakeLock_;
    std::condition_variable_any wake_;
    std::jthread refresher_;
};

} // namespace portico::http
