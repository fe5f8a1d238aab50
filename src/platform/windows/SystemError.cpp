/*
 * Turns a system error code into UTF-8 text without a trailing line break, trying the message
 * table in US English, then in the system's own choice of language, then settling for the bare
 * number.
 */
#include "platform/SystemError.hpp"

#include "platform/windows/WideText.hpp"

#include <windows.h>

namespace portico::platform {

namespace {

// FROM_SYSTEM | ARGUMENT_ARRAY | IGNORE_INSERTS: the system's table, and no attempt to fill
// "%1"-style inserts, for which there are no arguments.
constexpr DWORD kMessageFlags = 0x3200;
constexpr DWORD kUnitedStatesEnglish = 0x0409;
constexpr DWORD kBufferUnits = 300;

} // namespace

std::string SystemErrorText(std::uint32_t code) {
    wchar_t buffer[kBufferUnits] = {};
    DWORD units = ::FormatMessageW(kMessageFlags, nullptr, code, kUnitedStatesEnglish, buffer,
                                   kBufferUnits, nullptr);
    if (units == 0) {
        // Language 0 lets the system search its usual languages, for machines without the English
        // messages.
        units = ::FormatMessageW(kMessageFlags, nullptr, code, 0, buffer, kBufferUnits, nullptr);
    }
    if (units == 0) {
        return "winapi error #" + std::to_string(code);
    }
    std::wstring_view text(buffer, units < kBufferUnits ? units : kBufferUnits);
    if (const auto nul = text.find(L'\0'); nul != std::wstring_view::npos) {
        text = text.substr(0, nul);
    }
    // Table messages usually end in CR LF, which would split the line a caller builds around them.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) {
        text.remove_suffix(1);
    }
    return Utf8FromWide(text);
}

} // namespace portico::platform
