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
    platform::File file; // shared by every request; only positioned reads touch it
    std::string contentType;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::string lastModifiedText;
    std::chrono::steady_clock::time_point created;

    // Everything below is guarded by the cache's lock, never by the record: the sweep and the
    // trimming read every record's state at once.

    std::int64_t readers = 0;

    // Handles of readers of a file larger than server::kLargestBufferedStream that finished,
    // kept for the next such reader. Every read names its offset, so where one left its handle
    // does not matter.
    std::vector<platform::File> spares;

    // The record's key in the table while it is there (the key lives in the table's node,
    // which neither moves nor changes while the record is stored), nothing once it is out.
    const std::string* tableKey = nullptr;
    // In the table and unclaimed: its place among the idle records, the longest idle first.
    // Out of the table and still claimed: its place among the pending records.
    RecordLinks order;
    // Its place among the records that hold spare handles, while it holds any.
    RecordLinks spareOrder;
};

} // namespace portico::files
