#pragma once
// The files opened in the last cache period, keyed by the looked-up path, so repeated requests
// skip opening and metadata. Owns the records and their handles; it never opens files itself.

#include "files/CachedFile.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace portico::files {

class OpenFileCache {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::chrono::milliseconds period{10000};
        // Tests drive time and sweeps themselves: a clock of their own, and no sweeper thread.
        std::function<Clock::time_point()> now;
        bool runSweeper = true;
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
    // first, that one is claimed instead and `record` is closed at once.
    CachedFile* Insert(std::string_view path, std::unique_ptr<CachedFile> record);

    // Gives one claim back.
    void GiveBack(CachedFile& record);

    // Takes records older than the period out of the table and closes every record that is
    // out of the table and unclaimed. The sweeper calls it every half period.
    void Sweep();

    // For tests: how many records the table and the pending list hold.
    std::size_t TableSize() const;
    std::size_t PendingSize() const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    void RunSweeper();

    std::chrono::milliseconds period_;
    std::function<Clock::time_point()> now_;

    // One lock for the table, the pending list and every record's readers count.
    //
    // A record is released (its handles closed) only when it is out of the table and
    // unclaimed. A claim can only be taken through the table, under this lock; so once the
    // sweep has seen a record out of the table with no claim left, nobody can reach it again
    // and closing it outside the lock is safe. Closing while it is still in the table, or
    // while a request still reads from it, would pull the handle from under that request.
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::unique_ptr<CachedFile>, Hash, std::equal_to<>> table_;
    std::vector<std::unique_ptr<CachedFile>> pending_;

    std::mutex sweeperLock_;
    std::condition_variable sweeperWake_;
    bool stopping_ = false;
    std::thread sweeper_;
};

} // namespace portico::files
