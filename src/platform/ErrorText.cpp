#include "platform/SystemError.hpp"

#include <asio/error.hpp>

namespace portico::platform {

std::string ErrorText(std::error_code error) {
    // Asio keeps the system's codes in a category of its own; both mean the same numbers.
    if (error.category() == asio::error::get_system_category() ||
        error.category() == std::system_category()) {
        return SystemErrorText(static_cast<std::uint32_t>(error.value()));
    }
    return error.message();
}

} // namespace portico::platform
