#include "platform/Browser.hpp"

#include "platform/SystemError.hpp"
#include "platform/windows/WideText.hpp"

// shellapi.h needs the declarations of windows.h before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace portico::platform {

std::optional<std::string> OpenInBrowser(std::string_view url) {
    const std::wstring wideUrl = WideFromUtf8Replacing(url);
    // The shell does not always set a last-error code on failure; clearing it first tells
    // "no code" apart from a stale one left by an earlier call.
    ::SetLastError(0);
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, nullptr, wideUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const DWORD code = ::GetLastError();
    // Values above 32 mean success; smaller ones are the shell's own failure numbers.
    if (reinterpret_cast<std::uintptr_t>(result) > 32) {
        return std::nullopt;
    }
    if (code == 0) {
        return std::string("invalid argument");
    }
    return SystemErrorText(code);
}

} // namespace portico::platform
