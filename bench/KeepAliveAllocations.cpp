// Heap allocations per request on a warm keep-alive connection answered from memory.
//
//   keep_alive_allocations [requests] [threads]
//
// Every operator new of the process is counted. The client is a plain blocking socket that
// allocates nothing, so the figure is the service's own.

#include "engine/ConnectionService.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "BenchSupport.hpp"

namespace {

std::atomic<long> allocations{0};

} // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* pointer = std::malloc(size == 0 ? 1 : size)) {
        return pointer;
    }
    throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    std::free(pointer);
}

int main(int argc, char** argv) {
    using namespace portico;
    const long requests = argc > 1 ? std::atol(argv[1]) : 100000;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;

    http::ServiceSettings settings;
    bench::MemoryHandler handler;
    engine::ConnectionService service(settings, handler);
    if (service.Listen("127.0.0.1", 0)) {
        return 1;
    }
    service.Start(threads);
    const int fd = bench::ConnectLoopback(service.LocalPort());
    constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // Warm up: buffers, string capacities and the coroutine frame caches settle.
    for (int i = 0; i < 1000; ++i) {
        if (!bench::SendAll(fd, kRequest) || !bench::ReadOneAnswer(fd)) {
            return 1;
        }
    }
    const long before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < requests; ++i) {
        if (!bench::SendAll(fd, kRequest) || !bench::ReadOneAnswer(fd)) {
            return 1;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long counted = allocations.load() - before;
    ::close(fd);
    service.Stop();
    std::printf("requests: %ld on one keep-alive connection, %u service thread(s)\n", requests,
                threads);
    std::printf("allocations: %ld (%.4f per request)\n", counted,
                static_cast<double>(counted) / static_cast<double>(requests));
    std::printf("round trips per second: %.0f\n",
                static_cast<double>(requests) / std::chrono::duration<double>(elapsed).count());
    return 0;
}
