#pragma once
// Counts the open connections against the connection limit, and hands freed memory back to the
// system once a crowd of connections has gone. Internal to the server library.

#include <atomic>
#include <cstdint>

namespace portico::engine {

// Any thread may admit or release: the accept loop admits, each connection releases as it closes.
class Admission {
  public:
    explicit Admission(std::int64_t limit) : limit_(limit) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Raises the count only if it is below the limit, as one step, so concurrent admissions
    // can never overshoot it.
    bool TryAdmit();
    void Release();

    std::int64_t Count() const {
        return connections_.load(std::memory_order_acquire);
    }

  private:
    const std::int64_t limit_;
    std::atomic<std::int64_t> connections_{0};
    // The most connections open since memory was last handed back.
    std::atomic<std::int64_t> trimMark_{0};
};

} // namespace portico::engine
