#pragma once
// Read-only access to files of the served folder: open (directories included), metadata
// from the open handle, positioned reads. Paths are UTF-8 byte strings; no byte sequence
// may name a file other than the one its bytes spell.

#include "platform/Result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace portico::platform {

struct FileInfo {
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified; // full resolution of the file system
    bool isDirectory = false;
};

// An open handle, shared for reading and writing with other programs but not for deletion.
// Move-only; closes on destruction.
class File {
  public:
    File() = default;
    ~File() {
        Close();
    }
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, kInvalid);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    static Result<File> Open(const std::string& path);

    // A second handle to the same open file, whatever its path names by now: a file renamed
    // over or deleted since this one was opened is still the file read through both.
    Result<File> Duplicate() const;

    // What an Open of `path` would find, learned without opening anything: the error
    // no_such_file_or_directory when the path names nothing, another error when it cannot be
    // looked up, none when something is there (or when the system cannot tell this cheaply:
    // Windows leaves it to Open). On Linux a miss costs a quarter less than a failed open.
    static std::error_code Probe(const std::string& path);

    Result<FileInfo> Info() const;

    // Reads up to into.size() bytes at offset. 0 means end of file. Concurrent readers of one
    // handle never disturb each other: every read, here and in file transmission, names its
    // offset, and nothing relies on the handle's own position (which Windows moves).
    Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) const;

    std::error_code Close();

    bool IsOpen() const {
        return handle_ != kInvalid;
    }
    // The OS handle (a descriptor on POSIX, a HANDLE on Windows) for file transmission.
    std::intptr_t Native() const {
        return handle_;
    }

  private:
    static constexpr std::intptr_t kInvalid = -1;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kInvalid;
};

// A file time, given as whole seconds since 1970 and the nanoseconds after them, as a system
// clock reading. Times the reading cannot hold (with nanosecond readings, after April 2262 or
// before September 1677, which file systems do allow) become the nearest one it can hold, so
// they stay after, or before, every other time instead of wrapping into another century.
inline std::chrono::system_clock::time_point FileTimeFromSeconds(std::int64_t seconds,
                                                                 std::int64_t nanoseconds) {
    using Clock = std::chrono::system_clock;
    // Whole seconds short of the limits, so adding the nanoseconds cannot pass them either.
    constexpr std::int64_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (seconds > kLimit) {
        return Clock::time_point::max();
    }
    if (seconds < -kLimit) {
        return Clock::time_point::min();
    }
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

} // namespace portico::platform
