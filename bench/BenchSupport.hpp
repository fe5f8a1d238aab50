#pragma once
// Small POSIX helpers shared by the benchmarks: a handler that answers from memory, a blocking
// loopback client socket, and the process's resident memory.

#include "http/RequestHandler.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace portico::bench {

// Answers every request with a short plain-text body, without allocating once warm.
class MemoryHandler final : public http::RequestHandler {
  public:
    void DispatchRequest(http::HttpRequest&, http::HttpResponse& response) override {
        response.SetContentType("text/plain");
        response.SetBody("ok");
    }
    void RespondToError(int status, std::string_view message,
                        http::HttpResponse& response) override {
        response.SetStatus(status);
        response.SetContentType("text/plain; charset=utf-8");
        response.SetBody(message);
    }
};

// A blocking socket connected to 127.0.0.1:port, or -1.
inline int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Reads until `bytes` end with the empty line and the 2-byte body of MemoryHandler's answer.
inline bool ReadOneAnswer(int fd) {
    char buffer[1024];
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + have, sizeof buffer - have);
        if (got <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(got);
        const std::string_view text(buffer, have);
        const auto headEnd = text.find("\r\n\r\n");
        if (headEnd != std::string_view::npos && have >= headEnd + 4 + 2) {
            return true;
        }
        if (have == sizeof buffer) {
            return false;
        }
    }
}

inline bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::write(fd, bytes.data(), bytes.size());
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// VmRSS of a process in kB, from /proc; -1 when it cannot be read.
inline long ResidentKilobytes(const char* statusPath = "/proc/self/status") {
    std::FILE* file = std::fopen(statusPath, "r");
    if (file == nullptr) {
        return -1;
    }
    char line[256];
    long kilobytes = -1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kilobytes = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return kilobytes;
}

// Connections count against the descriptor limit; take all the hard limit allows.
inline void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace portico::bench
