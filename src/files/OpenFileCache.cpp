/*
 * Keeps opened file records in a table keyed by path and hands out claims on them, counted in each
 * record. A request calls Lookup, and Insert after a miss, then GiveBack, which queues an
 * unclaimed record as idle or releases it if it has already left the table. Sweep retires records
 * by age, while Insert, CountReaderHandle and the descriptor lender can reclaim idle handles
 * sooner through CollectIdle. These paths move whatever must close into local containers under
 * lock_ and empty them after unlocking.
 */
#include "files/OpenFileCache.hpp"

#include "platform/Environment.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace portico::files {

namespace {

// Descriptors the process needs besides files and connections: the standard streams, the
// listener, each worker's event loop and arrival watch, the browser launch's pipes.
constexpr std::size_t kOwnDescriptors = 64;

// Handles closed per shortage: enough for a burst of opens and accepts, few enough that a
// passing shortage does not empty the cache.
constexpr std::size_t kShortageBatch = 16;

} // namespace

std::size_t HandleCeilingFor(std::optional<std::size_t> descriptorLimit) {
    if (!descriptorLimit) {
        return std::numeric_limits<std::size_t>::max();
    }
    // A limit of 1024 gives (1024 - 64) / 2 = 480. At 64 or below the result is 0, and the test
    // keeps the unsigned subtraction from wrapping.
    return *descriptorLimit > kOwnDescriptors ? (*descriptorLimit - kOwnDescriptors) / 2 : 0;
}

OpenFileCache::OpenFileCache(Options options)
    : period_(options.period), now_(std::move(options.now)),
      ceiling_(options.handleCeiling ? *options.handleCeiling
                                     : HandleCeilingFor(platform::OpenFileLimit())),
      lender_([this] { return GiveBackIdleHandles(kShortageBatch); }) {
    if (!now_) {
        now_ = [] { return Clock::now(); };
    }
    if (options.runSweeper) {
        sweeper_ = std::thread([this] { RunSweeper(); });
    }
}

OpenFileCache::OpenFileCache() : OpenFileCache(Options{}) {}

OpenFileCache::~OpenFileCache() {
    {
        // With the flag set under sweeperLock_, the sweeper either sees it before waiting or is
        // already waiting when notified, so the join does not sit out half a period.
        const std::lock_guard guard(sweeperLock_);
        stopping_ = true;
    }
    sweeperWake_.notify_all();
    if (sweeper_.joinable()) {
        sweeper_.join();
    }
    while (!pending_.Empty()) {
        CachedFile* record = pending_.Front();
        pending_.Remove(*record);
        delete record;
    }
}

OpenFileCache::Clock::time_point OpenFileCache::Now() const {
    return now_();
}

CachedFile* OpenFileCache::Lookup(std::string_view path) {
    const std::lock_guard guard(lock_);
    const auto found = table_.find(path);
    if (found == table_.end()) {
        return nullptr;
    }
    // The claim is taken under the same lock as the search, so no sweep or trim can release the
    // record in between. Age is not checked: a record past its period is handed out until Sweep
    // removes it.
    ++found->second->readers;
    return found->second.get();
}

CachedFile* OpenFileCache::Insert(std::string_view path, std::unique_ptr<CachedFile> record) {
    std::unique_ptr<CachedFile> loser;
    Released released;
    std::vector<platform::File> spares;
    CachedFile* claimed = nullptr;
    {
        const std::lock_guard guard(lock_);
        auto [entry, inserted] = table_.try_emplace(std::string(path));
        bool nearLimit = false;
        if (inserted) {
            nearLimit =
                record->file.IsOpen() && platform::NearDescriptorLimit(record->file.Native());
            entry->second = std::move(record);
            // Points at the key inside the map's node, which stays put when the table rehashes, so
            // TakeOutOfTable can find the entry from the record alone.
            entry->second->tableKey = &entry->first;
            ++held_;
        } else {
            loser = std::move(record);
        }
        claimed = entry->second.get();
        // Claiming before the trim keeps CollectIdle from taking the very record about to be
        // returned, even if it is still queued as idle.
        ++claimed->readers;
        TrimToCeiling(nearLimit, released, spares);
    }
    // `loser`, `released` and `spares` close their handles here, outside the lock.
    return claimed;
}

void OpenFileCache::GiveBack(CachedFile& record) {
    Released released;
    {
        const std::lock_guard guard(lock_);
        Unclaim(record, released);
    }
}

void OpenFileCache::GiveBack(CachedFile& record, platform::File spare) {
    Released released;
    {
        const std::lock_guard guard(lock_);
        // A record is linked into withSpares_ only when its first spare arrives, so it is never
        // there twice. held_ stays unchanged, because the reader's handle was already counted by
        // CountReaderHandle.
        if (record.spares.empty()) {
            withSpares_.PushBack(record);
        }
        record.spares.push_back(std::move(spare));
        Unclaim(record, released);
    }
}

platform::File OpenFileCache::TakeSpare(CachedFile& record) {
    const std::lock_guard guard(lock_);
    if (record.spares.empty()) {
        return {};
    }
    platform::File spare = std::move(record.spares.back());
    record.spares.pop_back();
    if (record.spares.empty()) {
        withSpares_.Remove(record);
    }
    return spare;
}

void OpenFileCache::CountReaderHandle(const platform::File& handle) {
    const bool nearLimit = platform::NearDescriptorLimit(handle.Native());
    Released released;
    std::vector<platform::File> spares;
    {
        const std::lock_guard guard(lock_);
        ++held_;
        TrimToCeiling(nearLimit, released, spares);
    }
}

std::size_t OpenFileCache::GiveBackIdleHandles(std::size_t wanted) {
    Released released;
    std::vector<platform::File> spares;
    std::size_t collected = 0;
    {
        const std::lock_guard guard(lock_);
        collected = CollectIdle(wanted, released, spares);
    }
    released.clear();
    spares.clear();
    return collected;
}

void OpenFileCache::Sweep() {
    Released released;
    {
        const std::lock_guard guard(lock_);
        const Clock::time_point now = now_();
        for (auto entry = table_.begin(); entry != table_.end();) {
            CachedFile& record = *entry->second;
            if (now - record.created <= period_) {
                ++entry;
                continue;
            }
            std::unique_ptr<CachedFile> owned = std::move(entry->second);
            entry = table_.erase(entry);
            record.tableKey = nullptr;
            // A claimed record can still be linked in idle_, since Lookup does not unlink it.
            // idle_ and pending_ thread through the same `order` links, so it must leave one
            // before joining the other.
            if (idle_.Contains(record)) {
                idle_.Remove(record);
            }
            if (record.readers < 1) {
                ReleaseRecord(std::move(owned), released);
            } else {
                pending_.PushBack(*owned.release());
            }
        }
    }
    // The records close their handles as `released` goes, with the lock already dropped.
}

std::size_t OpenFileCache::TableSize() const {
    const std::lock_guard guard(lock_);
    return table_.size();
}

std::size_t OpenFileCache::PendingSize() const {
    const std::lock_guard guard(lock_);
    return pending_.Size();
}

std::size_t OpenFileCache::HeldHandles() const {
    const std::lock_guard guard(lock_);
    return held_;
}

void OpenFileCache::Unclaim(CachedFile& record, Released& released) {
    if (record.readers < 1) {
        return;
    }
    if (--record.readers > 0) {
        return;
    }
    if (record.tableKey != nullptr) {
        // giveBacks_ serves as a clock that steps each time a record in the table falls idle. A
        // record still queued from an earlier idle spell keeps its place and its old queuedAt,
        // which marks that place as out of date.
        record.idleSince = ++giveBacks_;
        if (!idle_.Contains(record)) {
            record.queuedAt = record.idleSince;
            idle_.PushBack(record);
        }
        return;
    }
    // Out of the table and unclaimed: nothing can reach it any more, so it goes now rather
    // than at a later sweep, and its file can be deleted as soon as its last answer is out.
    pending_.Remove(record);
    ReleaseRecord(std::unique_ptr<CachedFile>(&record), released);
}

void OpenFileCache::TakeOutOfTable(CachedFile& record, Released& released) {
    // The caller must already have unlinked the record from idle_ and found it unclaimed. tableKey
    // points into the entry, so it is read before the erase and cleared after.
    const auto entry = table_.find(*record.tableKey);
    std::unique_ptr<CachedFile> owned = std::move(entry->second);
    table_.erase(entry);
    record.tableKey = nullptr;
    ReleaseRecord(std::move(owned), released);
}

void OpenFileCache::ReleaseRecord(std::unique_ptr<CachedFile> record, Released& released) {
    if (!record->spares.empty()) {
        withSpares_.Remove(*record);
    }
    // One for the main handle, matching the increment in Insert, plus the spares, which must still
    // be in the record to be counted.
    held_ -= 1 + record->spares.size();
    released.push_back(std::move(record));
}

std::size_t OpenFileCache::CollectIdle(std::size_t wanted, Released& released,
                                       std::vector<platform::File>& spares) {
    std::size_t collected = 0;
    while (collected < wanted && !withSpares_.Empty()) {
        CachedFile& record = *withSpares_.Front();
        while (collected < wanted && !record.spares.empty()) {
            spares.push_back(std::move(record.spares.back()));
            record.spares.pop_back();
            --held_;
            ++collected;
        }
        if (record.spares.empty()) {
            withSpares_.Remove(record);
        }
    }
    while (collected < wanted && !idle_.Empty()) {
        CachedFile& record = *idle_.Front();
        idle_.Remove(record);
        if (record.readers > 0) {
            continue;
        }
        // Queued at 5, then claimed and idle again at 9, a record reaches the front with queuedAt
        // 5 and idleSince 9. It goes to the back with queuedAt 9, and is taken on its next turn if
        // nobody has claimed it since.
        if (record.idleSince != record.queuedAt) {
            record.queuedAt = record.idleSince;
            idle_.PushBack(record);
            continue;
        }
        collected += 1 + record.spares.size();
        TakeOutOfTable(record, released);
    }
    return collected;
}

void OpenFileCache::TrimToCeiling(bool nearLimit, Released& released,
                                  std::vector<platform::File>& spares) {
    // With 490 held and a ceiling of 480, 10 handles are wanted; near the process's limit that
    // rises to the batch of 16.
    const std::size_t above = held_ > ceiling_ ? held_ - ceiling_ : 0;
    // Near the process's limit the cache makes room before anyone runs out, not after.
    const std::size_t wanted = nearLimit ? std::max(above, kShortageBatch) : above;
    if (wanted > 0) {
        CollectIdle(wanted, released, spares);
    }
}

void OpenFileCache::RunSweeper() {
    std::unique_lock guard(sweeperLock_);
    for (;;) {
        // Waiting counts from the end of one sweep, so sweeps are a little over half a
        // period apart and a record leaves the table between one and one and a half periods.
        if (sweeperWake_.wait_for(guard, period_ / 2, [this] { return stopping_; })) {
            return;
        }
        // Sweeping without sweeperLock_ lets the destructor set stopping_ meanwhile; the predicate
        // then sees it before the next wait begins.
        guard.unlock();
        Sweep();
        guard.lock();
    }
}

} // namespace portico::files
