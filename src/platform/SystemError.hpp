#pragma once
// The system's own wording for an error code, for the one console line a failed browser
// launch prints and for the listen failure.

#include <cstdint>
#include <string>
#include <system_error>

namespace portico::platform {

// Windows: FormatMessageW in US English, then the system's language, then "winapi error #N".
// POSIX: the strerror text.
std::string SystemErrorText(std::uint32_t code);

// The system's wording when the error carries a system code (as socket errors from Asio do),
// otherwise the error's own message.
std::string ErrorText(std::error_code error);

} // namespace portico::platform
