/*
 * Checks a cache that keeps opened files by request path, counts the claims on each record and
 * decides when handles are closed. Insert and Lookup each take a claim and GiveBack returns one. A
 * record past its period leaves the table at the next sweep; while still claimed it waits in a
 * pending list and is released with its last claim. Besides age, a ceiling on open handles and a
 * shortage of descriptors in the process push out idle spares and records, but not those in use.
 * Most tests move the clock and call Sweep themselves, and the last one runs the sweeper thread.
 */
#include "files/OpenFileCache.hpp"

#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace portico::files {
namespace {

using namespace std::chrono_literals;

// A cache whose clock and sweeps the test drives.
struct DrivenCache {
    OpenFileCache::Clock::time_point now{std::chrono::hours(1)};
    // The clock callback captures this, so the struct must not be moved, and the time has to be
    // declared before the cache that reads it.
    OpenFileCache cache{OpenFileCache::Options{10s, [this] { return now; }, false}};
};

// Opens the file and fills a record that no cache owns yet. The caller passes the creation time,
// which a sweep later compares with the clock to tell the record's age.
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
    // A miss returns null and takes no claim, so there is nothing to give back.
    EXPECT_EQ(driven.cache.Lookup("/a.txt"), nullptr);
    CachedFile* inserted = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    EXPECT_EQ(inserted->readers, 1);
    CachedFile* hit = driven.cache.Lookup("/a.txt");
    EXPECT_EQ(hit, inserted);
    EXPECT_EQ(hit->readers, 2);
    EXPECT_EQ(driven.cache.Lookup("/A.txt"), nullptr) << "keys keep their letter case";
    driven.cache.GiveBack(*hit);
    driven.cache.GiveBack(*hit);
    // One more than the two claims taken. The record is still in the table, so it can be read
    // after its count has reached zero.
    driven.cache.GiveBack(*hit);
    EXPECT_EQ(hit->readers, 0) << "never below zero";
}

TEST(OpenFileCacheTest, SecondInsertUnderOnePathKeepsTheFirstAndClosesItself) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    DrivenCache driven;
    const auto before = testing::OpenDescriptorCount();
    CachedFile* first = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    // The second record is dropped and the existing one comes back with a further claim, so a
    // caller must go on with the returned pointer and not with the record it passed in.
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
    // Given back first, so that expiry can release the record at once instead of leaving it
    // pending.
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
    // Counted outside the block; the checks inside compare with a state in which the cache holds
    // nothing.
    const auto before = testing::OpenDescriptorCount();
    {
        DrivenCache driven;
        // The claim from the insertion is kept on purpose through both sweeps below.
        CachedFile* record = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
        driven.now += 11s;
        driven.cache.Sweep();
        EXPECT_EQ(driven.cache.TableSize(), 0U);
        EXPECT_EQ(driven.cache.PendingSize(), 1U);
        EXPECT_EQ(driven.cache.Lookup("/a.txt"), nullptr) << "a pending record is not found";
        if (before) {
            EXPECT_EQ(*testing::OpenDescriptorCount(), *before + 1) << "still in use: open";
        }

        // A further sweep must not release the pending record while it is still claimed.
        driven.cache.Sweep();
        EXPECT_EQ(driven.cache.PendingSize(), 1U);

        // This was the last claim on a record outside the table, so the pointer must not be used
        // from here on.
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
    // The pending record no longer occupies the path, so this insert starts a new one instead of
    // returning the old. Both stay valid until their own claims are given back.
    CachedFile* fresh = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    EXPECT_NE(fresh, old);
    EXPECT_EQ(driven.cache.TableSize(), 1U);
    EXPECT_EQ(driven.cache.PendingSize(), 1U);
    driven.cache.GiveBack(*old);
    driven.cache.GiveBack(*fresh);
}

TEST(OpenFileCacheTest, RecordOutOfTheTableIsReleasedWithItsLastClaim) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    DrivenCache driven;
    const auto before = testing::OpenDescriptorCount();
    CachedFile* record = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    // A second claim beside the one from the insertion, so that the first give-back below is not
    // the last.
    ASSERT_EQ(driven.cache.Lookup("/a.txt"), record);
    driven.now += 11s;
    driven.cache.Sweep();
    driven.cache.GiveBack(*record);
    EXPECT_EQ(driven.cache.PendingSize(), 1U) << "one claim is left";
    driven.cache.GiveBack(*record);
    EXPECT_EQ(driven.cache.PendingSize(), 0U) << "released without waiting for a sweep";
    // The count of held handles must fall together with the release, or the cache would work
    // against a ceiling it has not reached.
    EXPECT_EQ(driven.cache.HeldHandles(), 0U);
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before);
    }
}

// Half of the descriptors left after the process's own reserve go to the cache, the other half
// to connections; with no limit there is no ceiling.
TEST(OpenFileCacheTest, CeilingLeavesHalfOfTheDescriptorsToConnections) {
    EXPECT_EQ(HandleCeilingFor(std::nullopt), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(HandleCeilingFor(0), 0U);
    EXPECT_EQ(HandleCeilingFor(64), 0U) << "no more than the reserve: nothing kept";
    for (const std::size_t limit : {256U, 1024U, 20000U, 1048576U}) {
        SCOPED_TRACE(limit);
        const std::size_t ceiling = HandleCeilingFor(limit);
        // For a limit of 1024 the ceiling has to lie from 449 to 512. The smallest limit tried is
        // 256, so this unsigned subtraction cannot wrap below zero.
        EXPECT_GT(ceiling, limit / 2 - 64);
        EXPECT_LE(ceiling, limit / 2);
    }
}

// A cache of ceiling 3 and records the test claims and gives back in its own order.
struct CeilingCache {
    testing::TempFolder folder;
    OpenFileCache::Clock::time_point now{std::chrono::hours(1)};
    // The last option is the ceiling: three open handles, counting both records and spares.
    OpenFileCache cache{OpenFileCache::Options{10s, [this] { return now; }, false, 3}};

    // The claim from the insertion stays with the caller, so the record counts as in use until the
    // test gives it back.
    CachedFile* Insert(const std::string& name) {
        folder.Write(name, name);
        return cache.Insert("/" + name, OpenRecord(folder, name, now));
    }
    // Looks the record up and returns the claim at once. For a record without other claims this is
    // a new give-back, which makes it the most recently idle one, so asking can change what goes
    // next.
    bool Holds(const std::string& name) {
        CachedFile* record = cache.Lookup("/" + name);
        if (record != nullptr) {
            cache.GiveBack(*record);
        }
        return record != nullptr;
    }
};

TEST(OpenFileCacheTest, AboveTheCeilingTheRecordIdleLongestGoesFirst) {
    CeilingCache driven;
    const auto before = testing::OpenDescriptorCount();
    CachedFile* a = driven.Insert("a");
    CachedFile* b = driven.Insert("b");
    CachedFile* c = driven.Insert("c");
    // Idle longest: b, then a, then c. Use does not count, only the last give-back.
    driven.cache.GiveBack(*b);
    driven.cache.GiveBack(*a);
    driven.cache.GiveBack(*c);
    // The fourth handle goes over the ceiling of three, so one idle record has to leave, and b was
    // given back first.
    CachedFile* d = driven.Insert("d");
    EXPECT_FALSE(driven.Holds("b"));
    EXPECT_EQ(driven.cache.HeldHandles(), 3U);
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before + 3) << "b's handle is closed";
    }

    // A claimed record is never given back early: with a claimed and c idle, c goes.
    ASSERT_EQ(driven.cache.Lookup("/a"), a);
    // Afterwards a, d and e are left, and all three are claimed.
    CachedFile* e = driven.Insert("e");
    EXPECT_TRUE(driven.Holds("a"));
    EXPECT_FALSE(driven.Holds("c"));

    // Everything claimed: the ceiling gives way rather than fail an answer.
    CachedFile* f = driven.Insert("f");
    // The table holds a, d, e and f; none was idle, so none could go.
    EXPECT_EQ(driven.cache.TableSize(), 4U);
    EXPECT_EQ(driven.cache.HeldHandles(), 4U);
    // The order of the give-backs sets the order of leaving: a is now idle longest, then d, e and
    // f.
    for (CachedFile* record : {a, d, e, f}) {
        driven.cache.GiveBack(*record);
    }
    // The next insert brings the cache back under its ceiling.
    CachedFile* g = driven.Insert("g");
    // With g there were five handles, so the two idle longest, a and d, had to go.
    EXPECT_EQ(driven.cache.HeldHandles(), 3U);
    driven.cache.GiveBack(*g);
    EXPECT_EQ(driven.cache.TableSize(), 3U);
}

TEST(OpenFileCacheTest, IdleHandlesGoBackSparesFirstThenRecordsIdleLongest) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    folder.Write("b.txt", "b");
    DrivenCache driven;
    const auto before = testing::OpenDescriptorCount();
    CachedFile* a = driven.cache.Insert("/a.txt", OpenRecord(folder, "a.txt", driven.now));
    CachedFile* b = driven.cache.Insert("/b.txt", OpenRecord(folder, "b.txt", driven.now));
    // Two readers of b finished: two spares, counted as they were opened. The insertion's
    // claim on b stays.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(driven.cache.Lookup("/b.txt"), b);
        auto spare = b->file.Duplicate();
        ASSERT_TRUE(spare);
        // A reader's own handle has to be counted before it is handed back as a spare, or the
        // total would miss it.
        driven.cache.CountReaderHandle(*spare);
        driven.cache.GiveBack(*b, std::move(*spare));
    }
    driven.cache.GiveBack(*a);
    // Two records and two spares.
    EXPECT_EQ(driven.cache.HeldHandles(), 4U);

    // The argument is how many handles are wanted, the result how many were closed.
    EXPECT_EQ(driven.cache.GiveBackIdleHandles(1), 1U);
    EXPECT_EQ(b->spares.size(), 1U) << "a spare first";
    EXPECT_EQ(driven.cache.TableSize(), 2U);

    // One comes from the last spare and the other from record a. Record b is claimed, so it loses
    // its spares but keeps its own handle.
    EXPECT_EQ(driven.cache.GiveBackIdleHandles(2), 2U);
    EXPECT_TRUE(b->spares.empty());
    EXPECT_EQ(driven.cache.Lookup("/a.txt"), nullptr) << "then the record idle longest";
    EXPECT_EQ(driven.cache.TableSize(), 1U);
    EXPECT_EQ(driven.cache.HeldHandles(), 1U);
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before + 1);
    }

    EXPECT_EQ(driven.cache.GiveBackIdleHandles(5), 0U) << "b is still claimed";
    driven.cache.GiveBack(*b);
    // Five are asked for, but only b's handle is left to give.
    EXPECT_EQ(driven.cache.GiveBackIdleHandles(5), 1U);
    EXPECT_EQ(driven.cache.TableSize(), 0U);
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before);
    }
}

// The cache lends its idle handles to whoever runs short of descriptors in the process.
TEST(OpenFileCacheTest, AShortageTakesIdleHandlesButNoneInUse) {
    testing::TempFolder folder;
    DrivenCache driven;
    std::vector<CachedFile*> records;
    for (int i = 0; i < 40; ++i) {
        const std::string name = std::to_string(i) + ".txt";
        folder.Write(name, name);
        records.push_back(driven.cache.Insert("/" + name, OpenRecord(folder, name, driven.now)));
    }
    // Gives back records 0, 2, 4 and so on, which leaves 20 idle and 20 claimed.
    for (std::size_t i = 0; i < records.size(); i += 2) {
        driven.cache.GiveBack(*records[i]);
    }
    std::size_t reliefs = 0;
    // Asks through the process-wide call, not through the cache, and repeats until a call reports
    // that nothing more could be freed.
    while (platform::RelieveDescriptorShortage()) {
        ++reliefs;
    }
    EXPECT_GT(reliefs, 0U);
    EXPECT_EQ(driven.cache.TableSize(), 20U) << "only the claimed records are left";
    for (std::size_t i = 1; i < records.size(); i += 2) {
        EXPECT_NE(driven.cache.Lookup("/" + std::to_string(i) + ".txt"), nullptr) << i;
        driven.cache.GiveBack(*records[i]);
        // Two claims to return: one from the insertion and one from the lookup just above.
        driven.cache.GiveBack(*records[i]);
    }
}

TEST(OpenFileCacheTest, SweeperThreadSweepsAndStopsWithTheCache) {
    testing::TempFolder folder;
    folder.Write("a.txt", "a");
    const auto before = testing::OpenDescriptorCount();
    // Hours the clock stands after its epoch. This and the counter below are declared outside the
    // block, so they outlive the thread that reads them.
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
                                                           // Counted before the notification, so the woken test
                                                           // finds a value other than zero.
                                                           readsAfterJump.fetch_add(1);
                                                           readsAfterJump.notify_all();
                                                       }
                                                       return OpenFileCache::Clock::time_point(
                                                           std::chrono::hours(hours));
                                                   },
                                                   true});
        CachedFile* record =
            cache.Insert("/a.txt", OpenRecord(folder, "a.txt", OpenFileCache::Clock::time_point{}));
        // Without a claim the record is released by the sweep itself and does not wait as pending.
        cache.GiveBack(*record);
        // One hour against a period of 20 milliseconds, so the next sweep finds the record
        // expired.
        offset = 1;
        // Blocks while the counter is still 0 and returns at once if a sweep has already read the
        // new time, so no wake-up can be missed.
        readsAfterJump.wait(0);
        // The sweep read the clock under the cache's lock, so this waits for it to finish.
        EXPECT_EQ(cache.TableSize(), 0U);
    }
    // The cache is gone by now and its thread has stopped, so the count can no longer change under
    // the check.
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before);
    }
}

} // namespace
} // namespace portico::files
