/*
 * Converts text both ways by calling Win32 twice, first without an output buffer to learn the
 * size, then into a string of exactly that size.
 */
#include "platform/windows/WideText.hpp"

#include <climits>
#include <windows.h>

namespace portico::platform {

namespace {

std::optional<std::wstring> Convert(std::string_view utf8, DWORD flags) {
    // Win32 treats a zero length as an error, so empty input is answered here and stays distinct
    // from nullopt.
    if (utf8.empty()) {
        return std::wstring();
    }
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int length = static_cast<int>(utf8.size());
    // The explicit length means the view needs no terminator and none is counted: the two bytes C3
    // A9 give one unit.
    const int units = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, nullptr, 0);
    if (units <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, wide.data(), units) != units) {
        return std::nullopt;
    }
    return wide;
}

} // namespace

std::optional<std::wstring> WideFromUtf8(std::string_view utf8) {
    return Convert(utf8, MB_ERR_INVALID_CHARS);
}

std::wstring WideFromUtf8Replacing(std::string_view utf8) {
    // A failed or oversized conversion looks the same as empty input to the caller.
    return Convert(utf8, 0).value_or(std::wstring());
}

std::string Utf8FromWide(std::wstring_view wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::string();
    }
    const int length = static_cast<int>(wide.size());
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

} // namespace portico::platform
