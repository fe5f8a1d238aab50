#include "platform/DescriptorShortage.hpp"

#include <asio/error.hpp>

#include <cerrno>

namespace portico::platform {

bool IsDescriptorShortage(std::error_code error) {
    // Asio reports the system's codes in a category of its own, not std::system_category().
    const std::error_category& category = error.category();
    if (category != std::system_category() && category != std::generic_category() &&
        category != asio::error::get_system_category()) {
        return false;
    }
    return error.value() == EMFILE || error.value() == ENFILE;
}

} // namespace portico::platform
