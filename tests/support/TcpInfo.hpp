#pragma once
// Linux only: what TCP_INFO tells about a connected socket, with the segment counts.

#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace portico::testing {

// The kernel's TCP_INFO continues past the fields glibc's header declares; the segment counts
// come after these, in the kernel's own layout.
struct ExtendedTcpInfo {
    tcp_info known;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcked;
    std::uint64_t bytesReceived;
    std::uint32_t segmentsOut;
    std::uint32_t segmentsIn;
    std::uint32_t notSentBytes;
    std::uint32_t minRtt;
    std::uint32_t dataSegmentsIn;
    std::uint32_t dataSegmentsOut;
};

// False when the call fails or the kernel's report stops short of the segment counts.
inline bool ReadTcpInfo(int handle, ExtendedTcpInfo& info) {
    info = {};
    socklen_t size = sizeof info;
    return ::getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size == sizeof info;
}

} // namespace portico::testing
