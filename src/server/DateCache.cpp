#include "server/DateCache.hpp"

#include <cstdint>

namespace portico::server {

namespace {

constexpr std::string_view kDayNames = "SunMonTueWedThuFriSat";
constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

void PutTwoDigits(char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

} // namespace

void FormatImfFixdate(std::chrono::system_clock::time_point time,
                      std::span<char, kImfFixdateLength> out) {
    using namespace std::chrono;
    // The calendar arithmetic of <chrono> is pure and allocation-free, unlike gmtime, and it
    // does not consult the machine's time zone.
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss clock{seconds - day};
    const unsigned weekdayIndex = weekday{day}.c_encoding();
    const unsigned monthIndex = static_cast<unsigned>(date.month()) - 1;
    const int yearValue = static_cast<int>(date.year());
    const unsigned yearDigits = static_cast<unsigned>(yearValue < 0 ? 0 : yearValue % 10000);

    char* at = out.data();
    kDayNames.copy(at, 3, weekdayIndex * 3);
    at[3] = ',';
    at[4] = ' ';
    PutTwoDigits(at + 5, static_cast<unsigned>(date.day()));
    at[7] = ' ';
    kMonthNames.copy(at + 8, 3, monthIndex * 3);
    at[11] = ' ';
    PutTwoDigits(at + 12, yearDigits / 100);
    PutTwoDigits(at + 14, yearDigits % 100);
    at[16] = ' ';
    PutTwoDigits(at + 17, static_cast<unsigned>(clock.hours().count()));
    at[19] = ':';
    PutTwoDigits(at + 20, static_cast<unsigned>(clock.minutes().count()));
    at[22] = ':';
    PutTwoDigits(at + 23, static_cast<unsigned>(clock.seconds().count()));
    std::string_view(" GMT").copy(at + 25, 4);
}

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
        refresher_ = std::jthread([this](std::stop_token stop) { RunRefresher(stop); });
    });
    const auto& slot = slots_[current_.load(std::memory_order_acquire)];
    return {slot.data(), slot.size()};
}

void DateCache::Refresh() {
    const std::size_t next = (current_.load(std::memory_order_relaxed) + 1) % kSlots;
    FormatImfFixdate(clock_(), slots_[next]);
    current_.store(next, std::memory_order_release);
}

void DateCache::RunRefresher(std::stop_token stop) {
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
    static DateCache* const shared = new DateCache();
    return *shared;
}

} // namespace portico::server
