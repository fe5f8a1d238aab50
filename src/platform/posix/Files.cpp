#include "platform/Files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portico::platform {

namespace {

std::error_code LastError() {
    return {errno, std::system_category()};
}

// The system's calls stop at a path's first zero byte, so such a path would name a different
// file than its bytes spell.
bool SpellsAnotherPath(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

} // namespace

Result<File> File::Open(const std::string& path) {
    if (SpellsAnotherPath(path)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // O_NONBLOCK only matters for special files: a named pipe in the served folder would
    // otherwise block a worker thread in open() until some writer appears. Regular files
    // and directories read the same with or without it.
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return LastError();
    }
    return File(descriptor);
}

Result<File> File::Duplicate() const {
    if (!IsOpen()) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    const int descriptor = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        return LastError();
    }
    return File(descriptor);
}

std::error_code File::Probe(const std::string& path) {
    if (SpellsAnotherPath(path)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // stat neither allocates an open file nor checks access to the file itself, so a missing
    // path costs less than the open that would fail on it.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return LastError();
    }
    return {};
}

Result<FileInfo> File::Info() const {
    struct stat status {};
    if (::fstat(static_cast<int>(handle_), &status) != 0) {
        return LastError();
    }
    FileInfo info;
    info.size = static_cast<std::int64_t>(status.st_size);
    info.isDirectory = S_ISDIR(status.st_mode);
    info.modified = FileTimeFromSeconds(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    return info;
}

Result<std::size_t> File::ReadAt(std::int64_t offset, std::span<char> into) const {
    for (;;) {
        const ssize_t count = ::pread(static_cast<int>(handle_), into.data(), into.size(),
                                      static_cast<off_t>(offset));
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return LastError();
        }
    }
}

std::error_code File::Close() {
    if (handle_ == kInvalid) {
        return {};
    }
    const int descriptor = static_cast<int>(handle_);
    handle_ = kInvalid;
    // Linux releases the descriptor even when close() reports EINTR, so it is never retried:
    // a retry could close a descriptor another thread has just been given.
    if (::close(descriptor) != 0 && errno != EINTR) {
        return LastError();
    }
    return {};
}

} // namespace portico::platform
