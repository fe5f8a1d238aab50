#pragma once
// Every setting the service runs with. The program always uses the defaults; tests may build a
// service with other values (a tiny connection limit, say). Read-only once serving starts.

#include <chrono>
#include <cstdint>
#include <string>

namespace portico::server {

enum class AddressFamily { Ipv4Only };

struct ServiceSettings {
    std::int64_t maxBodyBytes = 4194304;
    std::int64_t maxConnections = 262144;
    std::size_t readBufferBytes = 4096;
    std::size_t writeBufferBytes = 4096;
    // Zero means no limit; the service never times a connection out.
    std::chrono::milliseconds readTimeLimit{0};
    std::chrono::milliseconds writeTimeLimit{0};
    std::chrono::milliseconds idleTimeLimit{0};
    bool keepAlive = true;
    bool sendDateHeader = true;
    bool sendDefaultContentType = true;
    bool normalizeHeaderNames = true;
    std::string serverName;
    bool getAndHeadOnly = false;
    bool conserveMemory = false;
    bool streamBodies = false;
    bool preParseMultipart = true;
    AddressFamily addressFamily = AddressFamily::Ipv4Only;
    bool matchCase = false;
    bool matchTrailingSlash = false;
    // How often each thread takes the buffers back from keep-alive connections that have waited
    // a whole period for their next request. Internal: the program never changes it; tests
    // shorten it rather than wait.
    std::chrono::milliseconds idleSweepPeriod{1000};
};

// The qualified name that the overload reply gives for the connection limit.
inline constexpr const char* kConnectionLimitSettingName = "ServiceSettings.maxConnections";

} // namespace portico::server
