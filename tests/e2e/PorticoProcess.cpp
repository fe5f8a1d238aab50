/*
 * Spawns the program with its output and errors on two pipes and collects what arrives in output_
 * and errors_. Pump is the one place that reads the pipes; WaitForBanner and WaitForExit call it
 * in a loop until their condition holds or their deadline passes, so Output and Errors show only
 * what has been pumped so far. A pipe that has ended is marked by -1, and so is pid_ once the
 * program is reaped, which keeps later calls from touching a reused number.
 */
#include "e2e/PorticoProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace portico::testing {

namespace {

// The startup box's bottom border and the empty line after it: the last bytes the launch
// sequence writes before serving.
const std::string kBannerEnd = [] {
    // This must match the printed border exactly, with 51 strokes between the corners. If the box
    // changes width and this does not, WaitForBanner never finds it and fails after its whole
    // patience.
    std::string line = " └";
    for (int i = 0; i < 51; ++i) {
        line += "─";
    }
    return line + "┘ \n\n";
}();

// Splits on white space alone and knows no quoting, so a path with a blank in it becomes two
// words.
std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// The posix_spawn functions return the error number instead of setting errno, so the result itself
// is what gets translated.
void Check(int result, const char* what) {
    if (result != 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(result));
    }
}

// Owns both ends until one is released or closed, so nothing leaks when the PorticoProcess
// constructor throws. O_CLOEXEC keeps the original descriptors out of spawned programs; a stray
// copy of a write end would hold the pipe open and its reader would never see the end.
class Pipe {
  public:
    Pipe() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int Read() const {
        return ends_[0];
    }
    int Write() const {
        return ends_[1];
    }
    int ReleaseRead() {
        return std::exchange(ends_[0], -1);
    }
    void CloseWrite() {
        if (ends_[1] >= 0) {
            ::close(std::exchange(ends_[1], -1));
        }
    }

  private:
    void CloseRead() {
        if (ends_[0] >= 0) {
            ::close(std::exchange(ends_[0], -1));
        }
    }
    int ends_[2] = {-1, -1};
};

} // namespace

TemporaryFolder::TemporaryFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "portico-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ProgramCommand() {
    if (ProgramCommandIsOverridden()) {
        return SplitWords(std::getenv("PORTICO_E2E_COMMAND"));
    }
    return {PORTICO_E2E_BINARY};
}

bool ProgramCommandIsOverridden() {
    const char* command = std::getenv("PORTICO_E2E_COMMAND");
    // A value of blanks alone counts as unset, so ProgramCommand gives at least one word either
    // way.
    return command != nullptr && !SplitWords(command).empty();
}

FakeBrowserOpener::FakeBrowserOpener(int exitStatus) {
    const auto script = folder_.Path() / "xdg-open";
    const auto record = folder_.Path() / "opened-addresses";
    {
        // The block closes the script before anyone runs it: Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\nexit "
            << exitStatus << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::string FakeBrowserOpener::OpenedAddresses() const {
    // If the opener never ran there is no record file; the stream then yields nothing and the
    // result is an empty string.
    std::ifstream in(folder_.Path() / "opened-addresses");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

PorticoProcess::PorticoProcess(const ProgramOptions& options) {
    std::vector<std::string> command = options.launcher;
    for (std::string& word : ProgramCommand()) {
        command.push_back(std::move(word));
    }

    // The child sees our environment with the fake opener first in PATH, without anything
    // that would change the box, plus what the test asks for.
    std::vector<std::string> environment;
    const char* path = std::getenv("PATH");
    environment.push_back("PATH=" + options.fakeOpenerFolder.string() + ":" +
                          (path != nullptr ? path : "/usr/bin:/bin"));
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == "PATH" || name == "NO_COLOR" || name == "TERM" ||
            name == "PORTICO_WORKER_PROCESS") {
            continue;
        }
        environment.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) {
        environment.push_back(name + "=" + value);
    }

    std::vector<char*> argv;
    // argv and envp point into the strings of command and environment, so neither vector may
    // change from here until the spawn is done.
    for (std::string& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    Check(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out.Write(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.Write(), STDERR_FILENO);
    ::posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    Check(spawned, "posix_spawnp");

    // The parent's write ends must go, or the pipes would stay open after the program has ended
    // and WaitForExit would run into its deadline.
    out.CloseWrite();
    err.CloseWrite();
    outputPipe_ = out.ReleaseRead();
    errorPipe_ = err.ReleaseRead();
}

PorticoProcess::~PorticoProcess() {
    Stop();
    for (int fd : {outputPipe_, errorPipe_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void PorticoProcess::Pump(std::chrono::steady_clock::time_point deadline) {
    // poll skips a negative descriptor and leaves its revents at 0, so a pipe that has already
    // ended needs no special case.
    pollfd fds[2] = {{outputPipe_, POLLIN, 0}, {errorPipe_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a deadline 5 ms in the past
    // becomes 0, a mere look at the pipes.
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready <= 0) {
        return;
    }
    std::string* sinks[2] = {&output_, &errors_};
    int* pipes[2] = {&outputPipe_, &errorPipe_};
    for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN: a hang-up without data must reach read too, whose 0
        // then closes the pipe.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t received = ::read(fds[i].fd, chunk, sizeof chunk);
        if (received > 0) {
            sinks[i]->append(chunk, static_cast<std::size_t>(received));
        } else if (received == 0 || errno != EINTR) {
            ::close(*pipes[i]);
            *pipes[i] = -1;
        }
    }
}

bool PorticoProcess::WaitForBanner(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The whole output is searched each time because the border may arrive split over two reads.
    while (output_.find(kBannerEnd) == std::string::npos) {
        if (outputPipe_ < 0 || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Pump(deadline);
    }
    return true;
}

std::optional<int> PorticoProcess::WaitForExit(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The pipes are drained before waitpid, since a program blocked on a full pipe could not end.
    // On a timeout pid_ is kept, so Stop can still end the program.
    while ((outputPipe_ >= 0 || errorPipe_ >= 0) && std::chrono::steady_clock::now() < deadline) {
        Pump(deadline);
    }
    if (outputPipe_ >= 0 || errorPipe_ >= 0) {
        return std::nullopt;
    }
    // Both pipes ended, so the program has closed them by ending (or handed them on to a
    // child of its own, which it does not do).
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (!WIFEXITED(status)) {
        return std::nullopt;
    }
    exitStatus_ = WEXITSTATUS(status);
    return exitStatus_;
}

void PorticoProcess::Stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    // This wait has no deadline, so it relies on the program ending on SIGTERM; only an
    // interrupted wait is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace portico::testing
