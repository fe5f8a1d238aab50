/*
 * Asks the system about the process and its limits afresh on each call. RaiseOpenFileLimit has to
 * run before the first NearDescriptorLimit, which keeps the OpenFileLimit it reads then.
 */
#include "platform/Environment.hpp"

#include <cstdlib>
#include <dirent.h>
#include <malloc.h>
#include <mutex>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace portico::platform {

std::optional<std::string> EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::uint32_t CurrentProcessId() {
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::string> WorkingDirectory() {
    std::string path(256, '\0');
    for (;;) {
        if (::getcwd(path.data(), path.size()) != nullptr) {
            path.resize(std::char_traits<char>::length(path.c_str()));
            // The root "/" keeps its only slash.
            while (path.size() > 1 && path.back() == '/') {
                path.pop_back();
            }
            return path;
        }
        // ERANGE means the path and its terminator did not fit, so the buffer doubles, 256 to 512
        // to 1024, until they do.
        if (errno != ERANGE) {
            return std::nullopt;
        }
        path.resize(path.size() * 2);
    }
}

char PathSeparator() {
    return '/';
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // Raising the soft limit up to the hard one needs no privilege.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::optional<std::size_t> OpenFileLimit() {
    rlimit limit{};
    // Unlimited gives nullopt too, so NearDescriptorLimit then answers false.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

void IgnoreBrokenPipeSignal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::size_t> OpenDescriptorCount() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return std::nullopt;
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(folder);
    // The listing's own descriptor is not one the caller holds.
    return count - 1;
}

unsigned UsableProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Counts the processors the calling thread may use: 2 when pinned to 2 of 8. The call fails if
    // the kernel's mask outgrows cpu_set_t, hence the fallback.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<unsigned>(online) : 1U;
    }
    const int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<unsigned>(count) : 1U;
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace portico::platform
