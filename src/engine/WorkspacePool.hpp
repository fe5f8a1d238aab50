#pragma once
// What a connection needs only while it has work, and each thread's pool of them. Only the
// owning thread takes and gives back; others may only read how many are busy. Internal to the
// server library.

#include "http/ConnectionErrorMapper.hpp"
#include "http/HeadParser.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/InputBuffer.hpp"
#include "http/ResponseWriter.hpp"
#include "http/ServiceSettings.hpp"
#include "platform/Environment.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace portico::engine {

// Both buffers, and the request and response a connection reuses (their capacity too) from one
// request to the next.
struct Workspace {
    explicit Workspace(const http::ServiceSettings& settings)
        : input(settings.readBufferBytes),
          output(settings.writeBufferBytes, http::kLargestOutputBuffer) {
        response.SetNormalizeHeaderNames(settings.normalizeHeaderNames);
    }

    http::InputBuffer input;
    http::OutputBuffer output;
    std::string head;
    http::HttpRequest request;
    http::HttpResponse response;
    // How far the head in `input` has been scanned while it arrives in pieces.
    http::HeadScan scan;
    http::ConnectionError failureAnswer;
    Workspace* nextSpare = nullptr;
};

// A thread's spare workspaces. Only the thread that owns it touches it, so taking and giving
// back are a few pointer moves: no lock, no system call.
class WorkspacePool {
  public:
    explicit WorkspacePool(const http::ServiceSettings& settings) : settings_(settings) {}
    ~WorkspacePool() {
        while (spare_ != nullptr) {
            delete std::exchange(spare_, spare_->nextSpare);
        }
    }
    WorkspacePool(const WorkspacePool&) = delete;
    WorkspacePool& operator=(const WorkspacePool&) = delete;

    Workspace* Take() {
        // Only this thread writes the count, so a plain store does: no locked instruction.
        busy_.store(busy_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (spare_ == nullptr) {
            return new Workspace(settings_);
        }
        --spareCount_;
        return std::exchange(spare_, spare_->nextSpare);
    }
    void Give(Workspace* workspace) {
        busy_.store(busy_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        // A connection that ended mid-request leaves bytes behind; the next one must never
        // see them.
        workspace->input.Clear();
        workspace->scan = {};
        workspace->output.Shrink();
        if (spareCount_ == kSpareWorkspaces) {
            delete workspace;
            // A crowd of connections going quiet at once frees many workspaces; the allocator
            // would keep their memory.
            if (++deletedSinceTrim_ == kTrimWorkspaceCount) {
                deletedSinceTrim_ = 0;
                platform::ReturnFreedMemory();
            }
            return;
        }
        workspace->nextSpare = spare_;
        spare_ = workspace;
        ++spareCount_;
    }

    // Workspaces taken and not given back; any thread may ask.
    std::int64_t Busy() const {
        return busy_.load(std::memory_order_relaxed);
    }

  private:
    // Spare workspaces kept per thread: enough for the connections that have work at one
    // moment; past it a burst's workspaces go back to the allocator.
    static constexpr std::size_t kSpareWorkspaces = 64;
    // Workspaces freed past the spares after which memory is handed back to the system (a few
    // MB).
    static constexpr std::size_t kTrimWorkspaceCount = 256;

    const http::ServiceSettings& settings_;
    std::atomic<std::int64_t> busy_{0};
    Workspace* spare_ = nullptr;
    std::size_t spareCount_ = 0;
    std::size_t deletedSinceTrim_ = 0;
};

} // namespace portico::engine
