#include "platform/DescriptorShortage.hpp"

#include "platform/Environment.hpp"

#include <asio/error.hpp>

#include <cerrno>
#include <optional>

namespace portico::platform {

bool IsDescriptorShortage(std::error_code error) {
    // Asio reports the system's codes in a category of its own, not std::system_category().
    // The categories are told apart by address, which is what their comparison does too,
    // without calling into them.
    const std::error_category* category = &error.category();
    if (category != &std::system_category() && category != &std::generic_category() &&
        category != &asio::error::get_system_category()) {
        return false;
    }
    return error.value() == EMFILE || error.value() == ENFILE;
}

bool NearDescriptorLimit(std::intptr_t descriptor) {
    // Read once: the program sets its limit at start, before it opens a file or accepts.
    static const std::optional<std::size_t> limit = OpenFileLimit();
    return limit && static_cast<std::size_t>(descriptor) + kDescriptorHeadroom >= *limit;
}

} // namespace portico::platform
