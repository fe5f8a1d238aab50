#pragma once
// Asks the desktop to open an address in the user's default browser. Blocks only as long as
// the system call (or, on Linux, a short wait for the opener) takes.

#include <optional>
#include <string>
#include <string_view>

namespace portico::platform {

// Nothing on success, otherwise the text of the failure, ready for the console.
std::optional<std::string> OpenInBrowser(std::string_view url);

} // namespace portico::platform
