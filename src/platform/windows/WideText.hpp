#pragma once
// Conversions between the UTF-8 the rest of Portico speaks and the UTF-16 of the Win32 API.
// Pure text work: no system state is read or changed.

#include <optional>
#include <string>
#include <string_view>

namespace portico::platform {

// Strict: any byte sequence that is not well-formed UTF-8 (overlong forms, encoded surrogates,
// code points above U+10FFFF, truncated sequences) gives nothing, so a name can never be read
// as a different name than its bytes spell. Embedded NUL bytes are kept.
std::optional<std::wstring> WideFromUtf8(std::string_view utf8);

// Lenient, for console text: ill-formed sequences become U+FFFD.
std::wstring WideFromUtf8Replacing(std::string_view utf8);

// Unpaired surrogates become U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

} // namespace portico::platform
