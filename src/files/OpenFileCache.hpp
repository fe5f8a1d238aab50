#pragma once
// The files opened in the last cache period, keyed by the looked-up path, so repeated requests
// skip opening and metadata. Owns the records and their handles; it never opens files itself,
// and never holds more idle handles than its ceiling leaves room for.

#include "files/CachedFile.hpp"
#include "files/RecordList.hpp"
#include "platform/DescriptorShortage.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace portico::files {

// The most handles the cache keeps for a process that may hold `descriptorLimit` descriptors at
// once: half of what is left after a reserve for the process's own (console, listener, event
// loops), so that connections always have the other half. No limit, no ceiling.
std::size_t HandleCeilingFor(std::optional<std::size_t> descriptorLimit);

class OpenFileCache {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds period{10000};
        // Tests drive time and sweeps themselves: a clock of their own, and no sweeper thread.
        std::function<Clock::time_point()> now;
        bool runSweeper = true;
        // How many handles the records may hold (main handles, spares and readers' own) before
        // idle ones are given back early. Nothing: HandleCeilingFor the process's descriptor
        // limit as it stands when the cache is made.
        std::optional<std::size_t> handleCeiling = std::nullopt;
    };

    explicit OpenFileCache(Options options);
    OpenFileCache();
    // Stops the sweeper and closes every handle. Every claim must have been given back.
    ~OpenFileCache();
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    Clock::time_point Now() const;

    // A claimed record for the path, or nullptr on a miss.
    CachedFile* Lookup(std::string_view path);

    // Stores the record and claims it. When another request stored one under the same path
    // first, that one is claimed instead and `record` is closed at once. Above the ceiling, or
    // with the process near its descriptor limit, idle handles are given back to make room.
    CachedFile* Insert(std::string_view path, std::unique_ptr<CachedFile> record);

    // Gives one claim back. A record already out of the table is closed with its last claim.
    void GiveBack(CachedFile& record);
    // The same for a large-file reader, whose handle stays with the record as a spare.
    void GiveBack(CachedFile& record, platform::File spare);

    // A spare handle of a claimed record, or a closed File when it has none.
    platform::File TakeSpare(CachedFile& record);
    // Counts a handle that a reader opened for itself (and will give back as a spare). Above
    // the ceiling, or with the process near its descriptor limit, idle handles are given back
    // to make room.
    void CountReaderHandle(const platform::File& handle);

    // Closes up to `wanted` handles that no answer is using: spare handles first, then the
    // records that have waited longest since their last answer, taken out of the table early.
    // How many it closed; none when every handle is in use.
    std::size_t GiveBackIdleHandles(std::size_t wanted);

    // Takes records older than the period out of the table; those still claimed wait until
    // their last claim is given back. The sweeper calls it every half period.
    void Sweep();

    std::size_t HandleCeiling() const {
        return ceiling_;
    }

    // For tests: how many records the table and the pending list hold, and how many handles
    // the records hold in all.
    std::size_t TableSize() const;
    std::size_t PendingSize() const;
    std::size_t HeldHandles() const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Released = std::vector<std::unique_ptr<CachedFile>>;

    // Each runs under lock_ and moves what is to be closed into `released` or `spares`, which
    // the caller drops after the lock.
    void Unclaim(CachedFile& record, Released& released);
    void TakeOutOfTable(CachedFile& record, Released& released);
    void ReleaseRecord(std::unique_ptr<CachedFile> record, Released& released);
    std::size_t CollectIdle(std::size_t wanted, Released& released,
                            std::vector<platform::File>& spares);
    void TrimToCeiling(bool nearLimit, Released& released, std::vector<platform::File>& spares);

    void RunSweeper();

    std::chrono::milliseconds period_;
    std::function<Clock::time_point()> now_;
    std::size_t ceiling_;

    // One lock for the table, the lists and every record's readers count and spare handles.
    //
    // A record is released (its handles closed) only when it is out of the table and
    // unclaimed. A claim can only be taken through the table, under this lock; so once a record
    // is out of the table with no claim left, nobody can reach it again and closing it outside
    // the lock is safe. Closing while it is still in the table, or while a request still reads
    // from it, would pull the handle from under that request. Giving a record back early is
    // the same step the sweep takes, only sooner, and only for a record nobody claims: the
    // next request for its path opens the file again and reads its state afresh.
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::unique_ptr<CachedFile>, Hash, std::equal_to<>> table_;
    // Records in the table in the order they became idle. A hit leaves a record where it is,
    // so that it touches nothing but the record: one claimed since it was queued, or idle again
    // since, is dropped from the front (to be queued again when its last claim goes) or sent
    // to the back when it reaches the front. The first record at the front that is neither is
    // the one idle longest.
    RecordList<&CachedFile::order> idle_;
    std::uint64_t giveBacks_ = 0;
    // Records out of the table and still claimed. Owned through this list: each is deleted as
    // its last claim is given back (or with the cache).
    RecordList<&CachedFile::order> pending_;
    // Records, in the table or pending, that hold spare handles.
    RecordList<&CachedFile::spareOrder> withSpares_;
    // Main handles of the records in the table and pending, spares and readers' own handles.
    std::size_t held_ = 0;

    std::mutex sweeperLock_;
    std::condition_variable sweeperWake_;
    bool stopping_ = false;
    std::thread sweeper_;

    // Last, so it is unregistered first: no shortage reaches a cache being torn down.
    platform::DescriptorLender lender_;
};

} // namespace portico::files
