#include "platform/SystemError.hpp"

#include <cstring>

namespace portico::platform {

std::string SystemErrorText(std::uint32_t code) {
    // strerror_r's GNU form returns the text, which may not live in the buffer it was given.
    char buffer[256] = {};
    return ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}

} // namespace portico::platform
