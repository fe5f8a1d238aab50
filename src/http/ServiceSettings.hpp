#pragma once
// Every setting the service runs with. The program always uses the defaults; tests may build a
// service with other values (a tiny connection limit, say). Read-only once serving starts. What
// never varies has no field: there are no time limits (nothing times a connection out), request
// bodies are read whole before dispatch, and the listener is IPv4 only.

#include <cstddef>
#include <cstdint>
#include <string>

namespace portico::http {

struct ServiceSettings {
    std::int64_t maxBodyBytes = 4194304;
    std::int64_t maxConnections = 262144;
    std::size_t readBufferBytes = 4096;
    std::size_t writeBufferBytes = 4096;
    bool keepAlive = true;
    bool sendDateHeader = true;
    bool sendDefaultContentType = true;
    bool normalizeHeaderNames = true;
    std::string serverName;
    bool getAndHeadOnly = false;
    bool preParseMultipart = true;
    bool matchCase = false;
    bool matchTrailingSlash = false;
};

// The qualified name that the overload reply gives for the connection limit.
inline constexpr const char* kConnectionLimitSettingName = "ServiceSettings.maxConnections";

} // namespace portico::http
