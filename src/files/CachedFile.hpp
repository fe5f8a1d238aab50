#pragma once
// One opened file and everything an answer needs from it, recorded once when it was opened.
// The open-file cache owns it; requests reach it only through a claim taken from the cache.

#include "platform/Files.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace portico::files {

struct CachedFile {
    platform::File file; // shared by every request; only positioned reads touch it
    std::string contentType;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::string lastModifiedText;
    std::chrono::steady_clock::time_point created;

    // Guarded by the cache's lock, never by the record: the sweep reads every count at once.
    std::int64_t readers = 0;

    // Handles of readers of a file larger than http::kLargestBufferedStream that finished,
    // kept for the next such reader. Every read names its offset, so where one left its handle
    // does not matter.
    std::mutex spareLock;
    std::vector<platform::File> spares;
};

} // namespace portico::files
