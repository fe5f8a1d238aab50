#include "platform/Environment.hpp"

#include "platform/windows/WideText.hpp"

#include <bit>
#include <cstdint>
#include <windows.h>

namespace portico::platform {

std::optional<std::string> EnvironmentVariable(const char* name) {
    const std::optional<std::wstring> wideName = WideFromUtf8(name);
    if (!wideName) {
        return std::nullopt;
    }
    std::wstring value(64, L'\0');
    for (;;) {
        // An empty value and a missing variable both return 0; only the error code tells them
        // apart, so a stale code must not linger.
        ::SetLastError(0);
        const DWORD units = ::GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                                      static_cast<DWORD>(value.size()));
        if (units == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (units < value.size()) {
            value.resize(units);
            return Utf8FromWide(value);
        }
        // Too small: the result is the size needed, terminating NUL included.
        value.resize(units);
    }
}

std::uint32_t CurrentProcessId() {
    return ::GetCurrentProcessId();
}

std::optional<std::string> WorkingDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD units = ::GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
        if (units == 0) {
            return std::nullopt;
        }
        if (units < path.size()) {
            path.resize(units);
            break;
        }
        path.resize(units);
    }
    // A drive root keeps its backslash: "C:" alone would mean that drive's own current folder.
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
        path.pop_back();
    }
    return Utf8FromWide(path);
}

char PathSeparator() {
    return '\\';
}

void RaiseOpenFileLimit() {}

std::optional<std::size_t> OpenFileLimit() {
    return std::nullopt;
}

void IgnoreBrokenPipeSignal() {}

std::optional<std::size_t> OpenDescriptorCount() {
    return std::nullopt;
}

unsigned UsableProcessorCount() {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) == 0) {
        return 1;
    }
    const int count = std::popcount(static_cast<std::uint64_t>(processMask));
    return count > 0 ? static_cast<unsigned>(count) : 1U;
}

// The Windows heap decommits large free blocks by itself.
void ReturnFreedMemory() {}

} // namespace portico::platform
