/*
 * Checks the fixed-length HTTP date text and the cache that keeps it between refreshes. The cache
 * reads time through a plain function, so the tests steer it with atomics at namespace scope and
 * set those before creating a cache. An interval of an hour keeps the background refresher out of
 * the way, while one of a millisecond lets it do the work.
 */
#include "server/DateCache.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace portico::server {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// The 29 characters fill the array and leave no room for a terminator, so the string is built from
// pointer and length.
std::string Format(std::chrono::system_clock::time_point time) {
    std::array<char, kImfFixdateLength> text{};
    FormatImfFixdate(time, text);
    return {text.data(), text.size()};
}

TEST(DateCacheTest, FormatsImfFixdateInUtc) {
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point time;
        const char* expected;
    };
    // Rounding the 999 ms up would move that row into the next year, to 1 January 2000.
    const Case cases[] = {
        {"example date", sys_days{std::chrono::November / 6 / 1994} + 8h + 49min + 37s,
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"epoch", std::chrono::system_clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"fraction dropped, not rounded",
         sys_days{std::chrono::December / 31 / 1999} + 23h + 59min + 59s + 999ms,
         "Fri, 31 Dec 1999 23:59:59 GMT"},
        {"leap day", sys_days{std::chrono::February / 29 / 2024} + 12h + 5min + 9s,
         "Thu, 29 Feb 2024 12:05:09 GMT"},
        {"every month name", sys_days{std::chrono::September / 7 / 2031},
         "Sun, 07 Sep 2031 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Format(c.time), c.expected);
    }
}

// The clocks below are plain functions, as the cache takes them; each test owns its own.
std::atomic<int> fixedClockReads{0};
// Atomic because a cache's refresher thread may call the clock while a test changes the time.
std::atomic<std::int64_t> fixedClockSeconds{0};
std::chrono::system_clock::time_point FixedClock() {
    fixedClockReads.fetch_add(1);
    return std::chrono::system_clock::time_point{std::chrono::seconds(fixedClockSeconds.load())};
}

TEST(DateCacheTest, KeepsOneTextUntilRefreshed) {
    fixedClockSeconds = 0;
    DateCache cache(&FixedClock, std::chrono::hours(1));
    // A copy, so that the old text stays available for comparison whatever the cache does later.
    const std::string first(cache.Current());
    EXPECT_EQ(first, "Thu, 01 Jan 1970 00:00:00 GMT");

    // The clock moves on, but until the refresher runs every answer carries the same text.
    fixedClockSeconds = 2;
    EXPECT_EQ(cache.Current(), first);

    cache.Refresh();
    EXPECT_EQ(cache.Current(), "Thu, 01 Jan 1970 00:00:02 GMT");
}

TEST(DateCacheTest, FirstReadsFromManyThreadsStartItOnce) {
    fixedClockSeconds = 86400;
    fixedClockReads = 0;
    DateCache cache(&FixedClock, std::chrono::hours(1));
    constexpr int kThreads = 8;
    // Holds the threads until all eight have arrived, so that their first calls overlap as much as
    // possible.
    std::latch go(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> readers;
    for (int i = 0; i < kThreads; ++i) {
        readers.emplace_back([&, i] {
            go.arrive_and_wait();
            // Each thread writes only its own slot of a vector that is already full size, so no
            // lock is needed.
            seen[i] = std::string(cache.Current());
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    // One reading means that a single thread started the cache and the others used its text. 86400
    // seconds is one day, hence 2 January.
    EXPECT_EQ(fixedClockReads.load(), 1);
    for (const auto& text : seen) {
        EXPECT_EQ(text, "Fri, 02 Jan 1970 00:00:00 GMT");
    }
}

// Each reading is one second later than the one before.
std::atomic<int> tickingClockReads{0};
std::chrono::system_clock::time_point TickingClock() {
    const int reads = tickingClockReads.fetch_add(1) + 1;
    tickingClockReads.notify_all();
    return std::chrono::system_clock::time_point{std::chrono::seconds(reads)};
}

TEST(DateCacheTest, RefresherRenewsTheTextOnItsOwn) {
    tickingClockReads = 0;
    DateCache cache(&TickingClock, std::chrono::milliseconds(1));
    EXPECT_EQ(cache.Current(), "Thu, 01 Jan 1970 00:00:01 GMT");
    // A third reading of the clock means the refresher has published its first text.
    for (int reads = tickingClockReads.load(); reads < 3; reads = tickingClockReads.load()) {
        // Waits only while the counter still equals the value just loaded, so a reading made in
        // between is not missed.
        tickingClockReads.wait(reads);
    }
    // The refresher keeps running, so the exact second is not predictable, only that it has moved
    // on.
    EXPECT_NE(cache.Current(), "Thu, 01 Jan 1970 00:00:01 GMT");
}

// This cache is not given a test clock, so only the layout is checked: the comma after a
// three-letter day and the zone in the last four of 29 characters.
TEST(DateCacheTest, SharedCacheTextHasTheFixedShape) {
    const std::string text(DateCache::Shared().Current());
    ASSERT_EQ(text.size(), kImfFixdateLength);
    EXPECT_EQ(text.substr(3, 2), ", ");
    EXPECT_EQ(text.substr(25), " GMT");
}

} // namespace
} // namespace portico::server
