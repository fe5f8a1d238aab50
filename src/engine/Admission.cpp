#include "engine/Admission.hpp"

#include "platform/Environment.hpp"

namespace portico::engine {

namespace {

// Freed memory is handed back to the system when the number of open connections has halved
// since its last high point, if that point was at least this many. Ordinary traffic never
// reaches it; a crowd of idle connections going away does.
constexpr std::int64_t kTrimConnectionFloor = 1024;

} // namespace

bool Admission::TryAdmit() {
    std::int64_t current = connections_.load(std::memory_order_relaxed);
    do {
        if (current >= limit_) {
            return false;
        }
    } while (!connections_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    std::int64_t mark = trimMark_.load(std::memory_order_relaxed);
    while (current + 1 > mark &&
           !trimMark_.compare_exchange_weak(mark, current + 1, std::memory_order_relaxed)) {
    }
    return true;
}

void Admission::Release() {
    const std::int64_t remaining = connections_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    std::int64_t mark = trimMark_.load(std::memory_order_relaxed);
    if (mark >= kTrimConnectionFloor && remaining * 2 < mark &&
        trimMark_.compare_exchange_strong(mark, remaining, std::memory_order_relaxed)) {
        platform::ReturnFreedMemory();
    }
}

} // namespace portico::engine
