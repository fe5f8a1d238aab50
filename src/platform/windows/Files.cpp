#include "platform/Files.hpp"

#include "platform/windows/FilePathRules.hpp"
#include "platform/windows/WideText.hpp"

#include <windows.h>

namespace portico::platform {

namespace {

// Between the Windows epoch (1601-01-01) and the Unix epoch, in 100-nanosecond ticks.
constexpr std::int64_t kEpochDifferenceTicks = 116444736000000000;
// ReadFile takes a 32-bit count; a gigabyte per call keeps well inside it.
constexpr std::size_t kMaxReadBytes = 0x40000000;

std::error_code LastError() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

Result<File> File::Open(const std::string& path) {
    // A path that is not UTF-8, or that Win32 would rewrite into the name of another file,
    // a device or a stream, names no file here.
    const std::optional<std::wstring> widePath = WideFromUtf8(path);
    if (!widePath || !IsLiteralWin32Path(*widePath)) {
        return std::error_code(ERROR_FILE_NOT_FOUND, std::system_category());
    }
    // Sharing reads and writes but not deletion: other programs may rewrite a served file in
    // place, but cannot delete or rename it while it is open. Backup semantics let directories
    // open too, so the caller learns from the handle that a path is a folder.
    const HANDLE handle =
        ::CreateFileW(widePath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return LastError();
    }
    return File(reinterpret_cast<std::intptr_t>(handle));
}

std::error_code File::Probe(const std::string&) {
    return {};
}

Result<FileInfo> File::Info() const {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(AsHandle(handle_), &information)) {
        return LastError();
    }
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
        information.ftLastWriteTime.dwLowDateTime);
    FileInfo info;
    info.size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    // Ticks of 100 ns since 1601; the division rounds down for times before 1970 too.
    constexpr std::int64_t kTicksPerSecond = 10000000;
    const std::int64_t sinceEpoch = ticks - kEpochDifferenceTicks;
    std::int64_t seconds = sinceEpoch / kTicksPerSecond;
    std::int64_t rest = sinceEpoch % kTicksPerSecond;
    if (rest < 0) {
        --seconds;
        rest += kTicksPerSecond;
    }
    info.modified = FileTimeFromSeconds(seconds, rest * 100);
    info.isDirectory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return info;
}

Result<std::size_t> File::ReadAt(std::int64_t offset, std::span<char> into) const {
    if (offset < 0) {
        return std::error_code(ERROR_NEGATIVE_SEEK, std::system_category());
    }
    const DWORD size =
        static_cast<DWORD>(into.size() < kMaxReadBytes ? into.size() : kMaxReadBytes);
    // On a handle opened for synchronous access the offset in OVERLAPPED positions this one
    // read; the call still moves the handle's file pointer, which no reader relies on.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD read = 0;
    if (!::ReadFile(AsHandle(handle_), into.data(), size, &read, &position)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            return std::size_t{0};
        }
        return std::error_code(static_cast<int>(error), std::system_category());
    }
    return static_cast<std::size_t>(read);
}

Result<File> File::Duplicate() const {
    // An invalid handle's value is also the pseudo-handle of the process itself.
    if (!IsOpen()) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), AsHandle(handle_), ::GetCurrentProcess(),
                           &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return LastError();
    }
    return File(reinterpret_cast<std::intptr_t>(duplicate));
}

std::error_code File::Close() {
    if (handle_ == kInvalid) {
        return {};
    }
    const HANDLE handle = AsHandle(handle_);
    handle_ = kInvalid;
    if (!::CloseHandle(handle)) {
        return LastError();
    }
    return {};
}

} // namespace portico::platform
