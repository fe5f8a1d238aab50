#include "http/DateCache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace portico::http {
namespace {

// The clocks below are plain functions, as the cache takes them; each test owns its own.
std::atomic<int> fixedClockReads{0};
std::atomic<std::int64_t> fixedClockSeconds{0};
std::chrono::system_clock::time_point FixedClock() {
    fixedClockReads.fetch_add(1);
    return std::chrono::system_clock::time_point{std::chrono::seconds(fixedClockSeconds.load())};
}

TEST(DateCacheTest, KeepsOneTextUntilRefreshed) {
    fixedClockSeconds = 0;
    DateCache cache(&FixedClock, std::chrono::hours(1));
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
    std::latch go(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> readers;
    for (int i = 0; i < kThreads; ++i) {
        readers.emplace_back([&, i] {
            go.arrive_and_wait();
            seen[i] = std::string(cache.Current());
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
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
    // The first call formats the first reading and starts the refresher. What it returns is not
    // checked: with a period this short the refresher may already have published the second.
    cache.Current();
    // A third reading of the clock means the refresher has published its first text.
    for (int reads = tickingClockReads.load(); reads < 3; reads = tickingClockReads.load()) {
        tickingClockReads.wait(reads);
    }
    EXPECT_NE(cache.Current(), "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST(DateCacheTest, SharedCacheTextHasTheFixedShape) {
    const std::string text(DateCache::Shared().Current());
    ASSERT_EQ(text.size(), kHttpDateLength);
    EXPECT_EQ(text.substr(3, 2), ", ");
    EXPECT_EQ(text.substr(25), " GMT");
}

} // namespace
} // namespace portico::http
