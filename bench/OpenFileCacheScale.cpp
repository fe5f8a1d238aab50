// The open-file cache as the site grows: heap per record, and the time of a lookup, of a miss,
// of an insertion that gives back the record idle longest, and of a sweep, for 1,000 to
// 100,000 distinct files (or the counts given).
//
//   open_file_cache_scale [COUNT...]
//
// The records carry no open handle, since few machines let one process hold 100,000: the
// memory is the cache's own (its table, the records, their paths and texts), read from the
// allocator before and after filling. Lookups are hits in a shuffled order, each claim given
// back at once, as an answer does; one thread, so the figures are the data structure's and
// not the lock's. The kernel's own cost of an open file comes on top of the heap figure.

#include "files/OpenFileCache.hpp"
#include "http/HttpDate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using portico::files::CachedFile;
using portico::files::OpenFileCache;
using Clock = std::chrono::steady_clock;

std::size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// A path as an unbundled app's dependency tree spells it.
std::string PathOf(std::size_t i) {
    return "/node_modules/package-" + std::to_string(i % 997) + "/lib/module-" + std::to_string(i) +
           ".js";
}

std::unique_ptr<CachedFile> Record(OpenFileCache& cache) {
    auto record = std::make_unique<CachedFile>();
    record->contentType = "text/javascript; charset=utf-8";
    record->size = 4321;
    record->modified = std::chrono::system_clock::now();
    record->lastModifiedText = portico::http::FormatHttpDate(record->modified);
    record->created = cache.Now();
    return record;
}

OpenFileCache::Options Unbounded() {
    OpenFileCache::Options options;
    options.runSweeper = false;
    options.handleCeiling = std::numeric_limits<std::size_t>::max();
    return options;
}

// Nanoseconds per call of `step(i)` for i over `count`: the best of five runs, each repeated
// until a tenth of a second has passed, so that other work on the machine counts least.
template <class Step> double NanosecondsPer(std::size_t count, Step step) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        std::size_t calls = 0;
        const auto start = Clock::now();
        auto now = start;
        do {
            for (std::size_t i = 0; i < count; ++i) {
                step(i);
            }
            calls += count;
            now = Clock::now();
        } while (now - start < std::chrono::milliseconds(100));
        const double each = std::chrono::duration<double, std::nano>(now - start).count() /
                            static_cast<double>(calls);
        best = run == 0 ? each : std::min(best, each);
    }
    return best;
}

void Measure(std::size_t count) {
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back(PathOf(i));
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(31));

    // Heap per record: the cache filled once, every claim given back.
    const std::size_t heapBefore = HeapInUse();
    auto cache = std::make_unique<OpenFileCache>(Unbounded());
    for (std::size_t i = 0; i < count; ++i) {
        cache->GiveBack(*cache->Insert(paths[i], Record(*cache)));
    }
    const std::size_t heapAfter = HeapInUse();
    const double perRecord =
        static_cast<double>(heapAfter - heapBefore) / static_cast<double>(count);
    const double pathBytes = static_cast<double>(paths[count / 2].size());

    const double hit = NanosecondsPer(count, [&](std::size_t i) {
        CachedFile* record = cache->Lookup(paths[order[i]]);
        cache->GiveBack(*record);
    });
    std::vector<std::string> absent;
    absent.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        absent.push_back(PathOf(count + i));
    }
    const double miss = NanosecondsPer(count, [&](std::size_t i) {
        if (cache->Lookup(absent[order[i]]) != nullptr) {
            std::abort();
        }
    });
    // Nothing has expired: the walk alone, as most sweeps are.
    const double sweepUs = NanosecondsPer(1, [&](std::size_t) { cache->Sweep(); }) / 1e3;
    cache.reset();

    // Insertion at the ceiling: each new record gives back the one idle longest, so the cache
    // stays at `count` records however many distinct files go through it.
    OpenFileCache::Options bounded = Unbounded();
    bounded.handleCeiling = count;
    OpenFileCache full(bounded);
    for (std::size_t i = 0; i < count; ++i) {
        full.GiveBack(*full.Insert(paths[i], Record(full)));
    }
    std::size_t next = 0;
    const double turnover = NanosecondsPer(count, [&](std::size_t) {
        const std::string& path =
            (next / count) % 2 == 0 ? absent[next % count] : paths[next % count];
        ++next;
        full.GiveBack(*full.Insert(path, Record(full)));
    });
    if (full.TableSize() != count) {
        std::abort();
    }

    std::printf("%9zu  %8.0f B  %5.0f B  %8.0f ns  %8.0f ns  %10.0f ns  %8.0f us\n", count,
                perRecord, pathBytes, hit, miss, turnover, sweepUs);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        counts.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
    if (counts.empty()) {
        counts = {1000, 10000, 100000};
    }
    std::printf("  records  heap/rec   path     lookup      miss   insert+evict      sweep\n");
    for (const std::size_t count : counts) {
        Measure(count);
    }
}
