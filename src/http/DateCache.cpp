#include "http/DateCache.hpp"

namespace portico::http {

DateCache::DateCache(Clock clock, std::chrono::milliseconds period)
    : clock_(clock), period_(period) {}

DateCache::~DateCache() {
    if (refresher_.joinable()) {
        refresher_.request_stop();
        wake_.notify_all();
        refresher_.join();
    }
}

std::string_view DateCache::Current() {
    std::call_once(started_, [this] {
        Refresh();
        refresher_ = std::jthread([this](const std::stop_token& stop) { RunRefresher(stop); });
    });
    const auto& slot = slots_[current_.load(std::memory_order_acquire)];
    return {slot.data(), slot.size()};
}

void DateCache::Refresh() {
    const std::size_t next = (current_.load(std::memory_order_relaxed) + 1) % kSlots;
    FormatHttpDate(clock_(), slots_[next]);
    current_.store(next, std::memory_order_release);
}

void DateCache::RunRefresher(const std::stop_token& stop) {
    using namespace std::chrono;
    std::unique_lock lock(wakeLock_);
    while (!stop.stop_requested()) {
        // With the usual period, waking just after the turn of the clock's second rather than
        // a second after the last refresh keeps the text milliseconds behind, not up to a second.
        nanoseconds wait = period_;
        if (period_ == seconds(1)) {
            const auto now = clock_();
            wait = floor<seconds>(now) + seconds(1) + milliseconds(1) - now;
        }
        wake_.wait_for(lock, stop, wait, [] { return false; });
        if (stop.stop_requested()) {
            break;
        }
        Refresh();
    }
}

DateCache& DateCache::Shared() {
    // Deliberately leaked: connections on other threads may still read it while the process
    // is ending, and its refresher must not be joined from a static destructor.
    static auto* const shared = new DateCache();
    return *shared;
}

} // namespace portico::http
