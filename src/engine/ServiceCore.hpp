#pragma once
// What the accept loop and every connection share: the settings, the request handler, the
// admission count, the workers and the listener. Internal to the server library.

#include "engine/Admission.hpp"
#include "engine/Worker.hpp"
#include "http/DateCache.hpp"
#include "http/RequestHandler.hpp"
#include "http/ServiceSettings.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace portico::engine {

// All of it outlives the connections: the workers, each owning the io_context its connections
// run on, are destroyed first.
struct ServiceCore {
    ServiceCore(http::ServiceSettings serviceSettings, http::RequestHandler& requestHandler)
        : settings(std::move(serviceSettings)), handler(requestHandler),
          admission(settings.maxConnections) {}
    ServiceCore(const ServiceCore&) = delete;
    ServiceCore& operator=(const ServiceCore&) = delete;

    std::string_view DateText() const {
        // Without Date headers the refresher is never started.
        return settings.sendDateHeader ? http::DateCache::Shared().Current() : std::string_view{};
    }

    void StopWorkers() {
        for (auto& worker : workers) {
            worker->Stop();
        }
    }

    // Accepting has ended for good: the service ends with it, and `result` is what Serve
    // returns (the first, when several workers accept and fail together). Running
    // connections are not waited for.
    void EndService(std::error_code result) {
        {
            const std::lock_guard lock(endMutex);
            if (!ended) {
                ended = true;
                acceptResult = result;
            }
        }
        StopWorkers();
    }

    const http::ServiceSettings settings;
    http::RequestHandler& handler;
    Admission admission;
    std::mutex endMutex;
    bool ended = false;
    std::error_code acceptResult;
    // The workers serve through rings of their own, each accepting from the listener itself.
    bool rings = false;
    std::string localAddress;
    std::uint16_t localPort = 0;
    std::vector<std::thread> threads;
    // Where the listener is opened when the workers' rings serve: a context nobody runs, so
    // no worker's io_context gets an event loop of Asio's to poll as well as its ring.
    asio::io_context listenerContext{1};
    std::vector<std::unique_ptr<Worker>> workers;
    // Declared after the workers so it closes before the io_context it was opened on.
    std::optional<asio::ip::tcp::acceptor> acceptor;
};

} // namespace portico::engine
