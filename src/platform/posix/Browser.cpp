#include "platform/Browser.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace portico::platform {

namespace {

// Some desktops keep the opener running as long as the browser it started; the launch must
// not wait for that.
constexpr auto kOpenerPatience = std::chrono::seconds(3);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::string ErrorText(int code) {
    std::array<char, 256> buffer{};
    return ::strerror_r(code, buffer.data(), buffer.size());
}

std::optional<std::string> DescribeExit(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return std::nullopt;
        }
        return "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return "xdg-open ended abnormally";
}

class SpawnActions {
  public:
    SpawnActions() {
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnActions() {
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* Get() {
        return &actions_;
    }

  private:
    posix_spawn_file_actions_t actions_{};
};

} // namespace

std::optional<std::string> OpenInBrowser(std::string_view url) {
    // The URL is one argument of an argument vector: no shell ever sees it.
    std::string program = "xdg-open";
    std::string argument(url);
    std::array<char*, 3> argv = {program.data(), argument.data(), nullptr};

    // The opener's own chatter would land between our console lines.
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The server ignores SIGPIPE; the opener gets the default behaviour back.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    const int spawned =
        ::posix_spawnp(&child, program.c_str(), actions.Get(), &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return ErrorText(spawned);
    }

    const auto deadline = std::chrono::steady_clock::now() + kOpenerPatience;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            return DescribeExit(status);
        }
        if (done < 0 && errno != EINTR) {
            return ErrorText(errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // Still running: reap it whenever it ends, so it never lingers as a zombie.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

} // namespace portico::platform
