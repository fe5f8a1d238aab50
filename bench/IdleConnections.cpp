// Resident memory of a process holding many idle connections, and what it gives back when they
// close.
//
//   idle_connections [count]                    in-process service, clients in a child process
//   idle_connections [count] --port P --pid N   a running portico, read through /proc/N/status
//
// Half the connections only connect (a browser's spare connections); the other half first
// complete one request each and then stay open doing nothing (kept alive after work). While all
// are held, one more connection must get a 200 at once. Then every connection closes and the
// RSS after is compared with the RSS before. The clients live in another process so that their
// descriptors do not count against the server's limit.

#include "engine/ConnectionService.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"

namespace {

using namespace portico;

bool SendByte(int fd) {
    const char step = 's';
    return ::write(fd, &step, 1) == 1;
}
bool AwaitByte(int fd) {
    char step = 0;
    return ::read(fd, &step, 1) == 1;
}

// The child: opens the never-used half, then the after-one-request half, then closes all,
// reporting each step on `done` and waiting on `go` before the next.
[[noreturn]] void RunClients(std::uint16_t port, int go, int done, int count) {
    std::vector<int> sockets;
    sockets.reserve(static_cast<std::size_t>(count));
    for (int half = 0; half < 2; ++half) {
        if (!AwaitByte(go)) {
            std::_Exit(2);
        }
        const bool used = half == 1;
        for (int i = 0; i < count / 2; ++i) {
            const int fd = bench::ConnectLoopback(port);
            if (fd < 0 || (used && (!bench::SendAll(fd, "GET / HTTP/1.1\r\n\r\n") ||
                                    !bench::ReadOneAnswer(fd)))) {
                std::fprintf(stderr, "client %d failed: %s\n", i, std::strerror(errno));
                std::_Exit(3);
            }
            sockets.push_back(fd);
        }
        if (!SendByte(done)) {
            std::_Exit(4);
        }
    }
    if (!AwaitByte(go)) {
        std::_Exit(2);
    }
    for (const int fd : sockets) {
        ::close(fd);
    }
    SendByte(done);
    std::_Exit(0);
}

// One more request while the idle connections are held must be answered at once.
bool AnsweredWhileHeld(std::uint16_t port) {
    const int fd = bench::ConnectLoopback(port);
    if (fd < 0) {
        return false;
    }
    const bool answered = bench::SendAll(fd, "GET / HTTP/1.1\r\n\r\n") && bench::ReadOneAnswer(fd);
    ::close(fd);
    return answered;
}

double PerConnection(long fromKilobytes, long toKilobytes, int connections) {
    return static_cast<double>(toKilobytes - fromKilobytes) * 1024.0 / connections;
}

} // namespace

int main(int argc, char** argv) {
    int count = 10000;
    std::uint16_t port = 0;
    long pid = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (argument == "--pid" && i + 1 < argc) {
            pid = std::atol(argv[++i]);
        } else {
            count = std::atoi(argument.c_str()) / 2 * 2;
        }
    }
    if (count < 2 || (port != 0) != (pid != 0)) {
        std::fprintf(stderr, "usage: idle_connections [count] [--port P --pid N]\n");
        return 2;
    }
    bench::RaiseDescriptorLimit();

    std::optional<engine::ConnectionService> service;
    http::ServiceSettings settings;
    bench::MemoryHandler handler;
    std::string statusPath = "/proc/self/status";
    if (port == 0) {
        service.emplace(settings, handler);
        if (service->Listen("127.0.0.1", 0)) {
            return 1;
        }
        service->Start();
        port = service->LocalPort();
    } else {
        statusPath = "/proc/" + std::to_string(pid) + "/status";
    }
    // Waits until the service has registered what the clients see, where it can tell.
    const std::function<void(std::int64_t)> settle = [&](std::int64_t connections) {
        if (!service) {
            // Time for the last connections to be registered and for those that have answered
            // a request to give their buffers back (they keep them up to two seconds).
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((service->ActiveConnections() != connections || service->BusyWorkspaces() != 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    // One connection served first, so the date cache and thread state are not counted.
    if (!AnsweredWhileHeld(port)) {
        std::fprintf(stderr, "no answer from 127.0.0.1:%u\n", port);
        return 1;
    }
    settle(0);
    const long before = bench::ResidentKilobytes(statusPath.c_str());

    int goPipe[2];
    int donePipe[2];
    if (::pipe(goPipe) != 0 || ::pipe(donePipe) != 0) {
        return 1;
    }
    // The service's threads are not copied into the child, which only runs clients.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(goPipe[1]);
        ::close(donePipe[0]);
        RunClients(port, goPipe[0], donePipe[1], count);
    }
    ::close(goPipe[0]);
    ::close(donePipe[1]);
    const auto step = [&] { return SendByte(goPipe[1]) && AwaitByte(donePipe[0]); };

    const int half = count / 2;
    if (!step()) {
        std::fprintf(stderr, "the clients did not all connect\n");
        return 1;
    }
    settle(half);
    const long withCold = bench::ResidentKilobytes(statusPath.c_str());
    if (!step()) {
        std::fprintf(stderr, "the clients did not all complete their request\n");
        return 1;
    }
    settle(count);
    const long withAll = bench::ResidentKilobytes(statusPath.c_str());
    const bool answered = AnsweredWhileHeld(port);
    if (!step()) {
        return 1;
    }
    settle(0);
    const long afterClose = bench::ResidentKilobytes(statusPath.c_str());
    int status = 0;
    ::waitpid(child, &status, 0);

    std::printf("idle connections: %d (%d never used, %d after one request)\n", count, half, half);
    std::printf("RSS before:                 %ld kB\n", before);
    std::printf("RSS with never-used half:   %ld kB (%.0f bytes each)\n", withCold,
                PerConnection(before, withCold, half));
    std::printf("RSS with all held:          %ld kB (%.0f bytes each after one request)\n", withAll,
                PerConnection(withCold, withAll, half));
    std::printf("per idle connection:        %.0f bytes\n", PerConnection(before, withAll, count));
    std::printf("GET while held:             %s\n", answered ? "answered" : "NOT ANSWERED");
    std::printf("RSS after all closed:       %ld kB (%+ld kB from before)\n", afterClose,
                afterClose - before);
    if (service) {
        service->Stop();
    }
    return answered ? 0 : 1;
}
