// Resident memory of a process holding many idle keep-alive connections.
//
//   idle_connections [count] [--cold]          in-process service, clients in a child process
//   idle_connections [count] --port P --pid N  connect to a running portico and read its RSS
//
// By default every connection first completes one request, as a browser's would, and then
// stays open doing nothing; --cold only connects. The client side lives in another process so
// that its descriptors do not count against the server's limit.

#include "server/ConnectionService.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"

namespace {

using namespace portico;

// The child: open `count` connections, report on `ready`, hold them until `release` closes.
[[noreturn]] void RunClients(int portPipe, int ready, int release, int count, bool cold) {
    std::uint16_t port = 0;
    if (::read(portPipe, &port, sizeof port) != sizeof port) {
        std::_Exit(2);
    }
    std::vector<int> sockets;
    sockets.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = bench::ConnectLoopback(port);
        if (fd < 0 || (!cold && (!bench::SendAll(fd, "GET / HTTP/1.1\r\n\r\n") ||
                                 !bench::ReadOneAnswer(fd)))) {
            std::fprintf(stderr, "client %d failed: %s\n", i, std::strerror(errno));
            std::_Exit(3);
        }
        sockets.push_back(fd);
    }
    const char done = 'r';
    if (::write(ready, &done, 1) != 1) {
        std::_Exit(4);
    }
    char ignored;
    while (::read(release, &ignored, 1) > 0) {
    }
    std::_Exit(0);
}

bool WaitForConnections(const server::ConnectionService& service, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.ActiveConnections() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Report(int count, long before, long after) {
    std::printf("idle connections: %d\n", count);
    std::printf("RSS before: %ld kB\n", before);
    std::printf("RSS after:  %ld kB\n", after);
    std::printf("per connection: %.0f bytes\n",
                static_cast<double>(after - before) * 1024.0 / count);
}

int RunAgainstRunningServer(int count, std::uint16_t port, long pid, bool cold) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    const long before = bench::ResidentKilobytes(status.c_str());
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = bench::ConnectLoopback(port);
        if (fd < 0 || (!cold && (!bench::SendAll(fd, "GET / HTTP/1.1\r\n\r\n") ||
                                 !bench::ReadOneAnswer(fd)))) {
            std::fprintf(stderr, "client %d failed\n", i);
            return 1;
        }
        sockets.push_back(fd);
    }
    // The server registers the last connections a moment after the client sees them.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Report(count, before, bench::ResidentKilobytes(status.c_str()));
    for (const int fd : sockets) {
        ::close(fd);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int count = 10000;
    bool cold = false;
    std::uint16_t port = 0;
    long pid = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--cold") {
            cold = true;
        } else if (argument == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (argument == "--pid" && i + 1 < argc) {
            pid = std::atol(argv[++i]);
        } else {
            count = std::atoi(argument.c_str());
        }
    }
    bench::RaiseDescriptorLimit();
    if (port != 0) {
        return RunAgainstRunningServer(count, port, pid, cold);
    }

    // Fork before any thread exists, so the child starts from a quiet copy.
    int portPipe[2];
    int readyPipe[2];
    int releasePipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(readyPipe) != 0 || ::pipe(releasePipe) != 0) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(releasePipe[1]);
        RunClients(portPipe[0], readyPipe[1], releasePipe[0], count, cold);
    }
    ::close(releasePipe[0]);
    ::close(readyPipe[1]);

    server::ServiceSettings settings;
    bench::MemoryHandler handler;
    server::ConnectionService service(settings, handler);
    if (service.Listen("127.0.0.1", 0)) {
        return 1;
    }
    service.Start(2);
    // One connection served first, so the date cache and thread state are not counted.
    {
        const int fd = bench::ConnectLoopback(service.LocalPort());
        bench::SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
        bench::ReadOneAnswer(fd);
        ::close(fd);
    }
    const long before = bench::ResidentKilobytes();
    const std::uint16_t listening = service.LocalPort();
    if (::write(portPipe[1], &listening, sizeof listening) != sizeof listening) {
        return 1;
    }
    char ready = 0;
    if (::read(readyPipe[0], &ready, 1) != 1 || !WaitForConnections(service, count)) {
        std::fprintf(stderr, "the clients did not all connect\n");
        ::kill(child, SIGKILL);
        return 1;
    }
    Report(count, before, bench::ResidentKilobytes());
    ::close(releasePipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    service.Stop();
    return 0;
}
