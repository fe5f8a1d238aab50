#pragma once
// One opened file and everything an answer needs from it, recorded once when it was opened.
// The open-file cache owns it; requests reach it only through a claim taken from the cache.

#include "platform/Files.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace portico::files {

struct CachedFile;

// A record's place in one of the cache's lists, kept inside the record so that joining and
// leaving a list never allocates.
struct RecordLinks {
    CachedFile* previous = nullptr;
    CachedFile* next = nullptr;
};

struct CachedFile {
    // Guarded by the cache's lock, never by the record: the sweep and the trimming read every
    // record's state at once. A hit and its give-back touch only the first five, kept together
    // so that they share a cache line.

    std::int64_t readers = 0;
    // The record's key in the table while it is there (the key lives in the table's node,
    // which neither moves nor changes while the record is stored), nothing once it is out.
    const std::string* tableKey = nullptr;
    // When its last claim was given back, and when it took its place in the idle queue, on the
    // cache's own count of give-backs.
    std::uint64_t idleSince = 0;
    std::uint64_t queuedAt = 0;
    // In the table: its place in the queue of records by the time they became idle. Out of the
    // table and still claimed: its place among the pending records.
    RecordLinks order;

    // Handles of readers of a file larger than http::kLargestBufferedStream that finished,
    // kept for the next such reader. Every read names its offset, so where one left its handle
    // does not matter.
    std::vector<platform::File> spares;
    // Its place among the records that hold spare handles, while it holds any.
    RecordLinks spareOrder;

    // Written once, before the record is stored.

    platform::File file; // shared by every request; only positioned reads touch it
    std::string contentType;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::string lastModifiedText;
    std::chrono::steady_clock::time_point created;
};

} // namespace portico::files
