#include "platform/windows/FilePathRules.hpp"

#include "platform/Ascii.hpp"

#include <array>

namespace portico::platform {

namespace {

bool IsDeviceDigit(wchar_t c) {
    // Win32 also takes the superscript digits one, two and three as port numbers.
    return (c >= L'0' && c <= L'9') || c == L'\u00B9' || c == L'\u00B2' || c == L'\u00B3';
}

// Win32 reads a name as a device when its part before the first dot, less trailing blanks
// and dots, is a device name: "nul.html" and "COM1 .txt" open devices, not files.
bool IsReservedDeviceName(std::wstring_view name) {
    std::wstring_view base = name.substr(0, name.find(L'.'));
    while (!base.empty() && (base.back() == L' ' || base.back() == L'.')) {
        base.remove_suffix(1);
    }
    static constexpr std::array<std::wstring_view, 6> kDevices = {L"CON", L"PRN",    L"AUX",
                                                                  L"NUL", L"CONIN$", L"CONOUT$"};
    for (const std::wstring_view device : kDevices) {
        if (EqualsIgnoringCase(base, device)) {
            return true;
        }
    }
    if (base.size() == 4 && IsDeviceDigit(base[3])) {
        const std::wstring_view stem = base.substr(0, 3);
        return EqualsIgnoringCase(stem, L"COM") || EqualsIgnoringCase(stem, L"LPT");
    }
    return false;
}

bool IsLiteralName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..") {
        return true;
    }
    if (name.back() == L'.' || name.back() == L' ') {
        return false;
    }
    return !IsReservedDeviceName(name);
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

} // namespace

bool IsLiteralWin32Path(std::wstring_view path) {
    if (path.find(L'\0') != std::wstring_view::npos) {
        return false;
    }
    const bool hasDrive =
        path.size() >= 2 && path[1] == L':' &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (hasDrive) {
        path.remove_prefix(2);
    }
    if (path.find(L':') != std::wstring_view::npos) {
        return false;
    }
    while (!path.empty()) {
        std::size_t end = 0;
        while (end < path.size() && !IsSeparator(path[end])) {
            ++end;
        }
        if (!IsLiteralName(path.substr(0, end))) {
            return false;
        }
        path.remove_prefix(end < path.size() ? end + 1 : end);
    }
    return true;
}

} // namespace portico::platform
