#include "platform/DescriptorShortage.hpp"

#include <asio/error.hpp>

#include <windows.h>

namespace portico::platform {

bool IsDescriptorShortage(std::error_code error) {
    // Asio reports the system's codes in a category of its own, not std::system_category(); the
    // numbers are the same Win32 and Winsock codes in both.
    const std::error_category* category = &error.category();
    if (category != &std::system_category() && category != &asio::error::get_system_category()) {
        return false;
    }
    switch (error.value()) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
    case WSAEMFILE:
        return true;
    default:
        return false;
    }
}

bool NearDescriptorLimit(std::intptr_t) {
    return false;
}

} // namespace portico::platform
