#include "files/OpenFileCache.hpp"

#include "files/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace portico::files {
namespace {

using namespace std::chrono_literals;

// A cache whose clock and sweeps the test drives.
struct DrivenCache {
    OpenFileCache::Clock::time_point now{std::chrono::hours(1)};
    OpenFileCache cache{OpenFileCache::Options{10s, [this] { return now; }, false, std::nullopt}};
};

std::unique_ptr<CachedFile> OpenRecord(const testing::TempFolder& folder, const std::string& name,
                                       OpenFileCache::Clock::time_point created) {
    auto file = platform::File::Open((folder.Path() / name).string());
    EXPECT_TRUE(file) << name;
    auto record = std::make_unique<CachedFile>();
    record->file = std::move(*file);
    record->size = 1;
    record->created = created;
    return record;
}

TEST(OpenFileCacheTest, HitClaimsTheSameRecord) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    DrivenCache driven;
    EXPECT_EQ(driven.cache.Lookup("/a.txt"), nullptr);
    CachedFile* inserted = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    EXPECT_EQ(inserted->readers, 1);
    CachedFile* hit = driven.cache.Lookup("/a.txt");
    EXPECT_EQ(hit, inserted);
    EXPECT_EQ(hit->readers, 2);
    EXPECT_EQ(driven.cache.Lookup("/A.txt"), nullptr) << "keys keep their letter case";
    driven.cache.GiveBack(*hit);
    driven.cache.GiveBack(*hit);
    driven.cache.GiveBack(*hit);
    EXPECT_EQ(hit->readers, 0) << "never below zero";
}

TEST(OpenFileCacheTest, SecondInsertUnderOnePathKeepsTheFirstAndClosesItself) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    DrivenCache driven;
    const auto before = testing::OpenDescriptorCount();
    CachedFile* first = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    CachedFile* second = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->readers, 2);
    EXPECT_EQ(driven.cache.TableSize(), 1U);
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before + 1) << "the loser's handle is closed";
    }
    driven.cache.GiveBack(*first);
    driven.cache.GiveBack(*first);
}

TEST(OpenFileCacheTest, RecordLeavesTheTableAfterItsPeriod) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    DrivenCache driven;
    CachedFile* record = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    driven.cache.GiveBack(*record);

    driven.now += 10s; // exactly the period: not yet older than it
    driven.cache.Sweep();
    EXPECT_EQ(driven.cache.TableSize(), 1U);

    driven.now += 1ms;
    driven.cache.Sweep();
    EXPECT_EQ(driven.cache.TableSize(), 0U);
    EXPECT_EQ(driven.cache.PendingSize(), 0U);
    EXPECT_EQ(driven.cache.Lookup("/a.txt"), nullptr);
}

TEST(OpenFileCacheTest, ClaimedRecordWaitsPendingUntilGivenBack) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    const auto before = testing::OpenDescriptorCount();
    {
        DrivenCache driven;
        CachedFile* record = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
        driven.now += 11s;
        driven.cache.Sweep();
        EXPECT_EQ(driven.cache.TableSize(), 0U);
        EXPECT_EQ(driven.cache.PendingSize(), 1U);
        EXPECT_EQ(driven.cache.Lookup("/a.txt"), nullptr) << "a pending record is not found";
        if (before) {
            EXPECT_EQ(*testing::OpenDescriptorCount(), *before + 1) << "still in use: open";
        }

        driven.cache.Sweep();
        EXPECT_EQ(driven.cache.PendingSize(), 1U);

        driven.cache.GiveBack(*record);
        driven.cache.Sweep();
        EXPECT_EQ(driven.cache.PendingSize(), 0U);
        if (before) {
            EXPECT_EQ(*testing::OpenDescriptorCount(), *before) << "released: closed";
        }
    }
}

TEST(OpenFileCacheTest, NewRecordWhileTheOldIsPending) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    DrivenCache driven;
    CachedFile* old = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    driven.now += 11s;
    driven.cache.Sweep();
    CachedFile* fresh = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    EXPECT_NE(fresh, old);
    EXPECT_EQ(driven.cache.TableSize(), 1U);
    EXPECT_EQ(driven.cache.PendingSize(), 1U);
    driven.cache.GiveBack(*old);
    driven.cache.GiveBack(*fresh);
}

TEST(OpenFileCacheTest, SweeperThreadSweepsAndStopsWithTheCache) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    const auto before = testing::OpenDescriptorCount();
    std::atomic<long long> offset{0};
    // Only a sweep reads the clock; each read after the jump is counted, and announced.
    std::atomic<int> readsAfterJump{0};
    {
        // A short period so the thread sweeps soon; the clock jumps far ahead so the first
        // sweep after the jump removes the record.
        OpenFileCache cache(OpenFileCache::Options{20ms,
                                                   [&offset, &readsAfterJump] {
                                                       const long long hours = offset.load();
                                                       if (hours != 0) {
                                                           readsAfterJump.fetch_add(1);
                                                           readsAfterJump.notify_all();
                                                       }
                                                       return OpenFileCache::Clock::time_point(
                                                           std::chrono::hours(hours));
                                                   },
                                                   true, std::nullopt});
        CachedFile* record =
            cache.Insert("/a.txt", OpenRecord(folder, "a.txt", OpenFileCache::Clock::time_point{}));
        cache.GiveBack(*record);
        offset = 1;
        readsAfterJump.wait(0);
        // The sweep read the clock under the cache's lock, so this waits for it to finish.
        EXPECT_EQ(cache.TableSize(), 0U);
    }
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before);
    }
}

} // namespace
} // namespace portico::files
