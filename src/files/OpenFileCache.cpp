#include "files/OpenFileCache.hpp"

#include <utility>

namespace portico::files {

OpenFileCache::OpenFileCache(Options options)
    : period_(options.period), now_(std::move(options.now)) {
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
        const std::lock_guard guard(sweeperLock_);
        stopping_ = true;
    }
    sweeperWake_.notify_all();
    if (sweeper_.joinable()) {
        sweeper_.join();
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
    ++found->second->readers;
    return found->second.get();
}

CachedFile* OpenFileCache::Insert(std::string_view path, std::unique_ptr<CachedFile> record) {
    std::unique_ptr<CachedFile> loser;
    CachedFile* claimed = nullptr;
    {
        const std::lock_guard guard(lock_);
        auto [entry, inserted] = table_.try_emplace(std::string(path));
        if (inserted) {
            entry->second = std::move(record);
        } else {
            loser = std::move(record);
        }
        claimed = entry->second.get();
        ++claimed->readers;
    }
    // `loser` closes its handle here, outside the lock.
    return claimed;
}

void OpenFileCache::GiveBack(CachedFile& record) {
    const std::lock_guard guard(lock_);
    if (record.readers > 0) {
        --record.readers;
    }
}

void OpenFileCache::Sweep() {
    std::vector<std::unique_ptr<CachedFile>> released;
    {
        const std::lock_guard guard(lock_);
        std::erase_if(pending_, [&released](std::unique_ptr<CachedFile>& record) {
            if (record->readers >= 1) {
                return false;
            }
            released.push_back(std::move(record));
            return true;
        });
        const Clock::time_point now = now_();
        for (auto entry = table_.begin(); entry != table_.end();) {
            if (now - entry->second->created <= period_) {
                ++entry;
                continue;
            }
            auto& destination = entry->second->readers < 1 ? released : pending_;
            destination.push_back(std::move(entry->second));
            entry = table_.erase(entry);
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
    return pending_.size();
}

void OpenFileCache::RunSweeper() {
    std::unique_lock guard(sweeperLock_);
    for (;;) {
        // Waiting counts from the end of one sweep, so sweeps are a little over half a
        // period apart and a record leaves the table between one and one and a half periods.
        if (sweeperWake_.wait_for(guard, period_ / 2, [this] { return stopping_; })) {
            return;
        }
        guard.unlock();
        Sweep();
        guard.lock();
    }
}

} // namespace portico::files
