#pragma once
// Runs the real program for end-to-end tests: in a folder of the test's choosing, with a fake
// browser opener first in PATH so no test ever opens a real browser, standard output and error
// on pipes. Waits for signals in the output, never for a fixed time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace portico::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& Path() const {
        return path_;
    }

  private:
    std::filesystem::path path_;
};

// The command that starts the program: PORTICO_E2E_COMMAND when set (a command line whose last
// word is the program, "wine /path/portico.exe"), otherwise the binary this build made.
std::vector<std::string> ProgramCommand();
bool ProgramCommandIsOverridden();

// A stand-in for xdg-open in its own folder: it appends its argument to a record file and
// exits with the given status.
class FakeBrowserOpener {
  public:
    explicit FakeBrowserOpener(int exitStatus = 0);

    const std::filesystem::path& Folder() const {
        return folder_.Path();
    }
    // Every address it was asked to open, one per line.
    std::string OpenedAddresses() const;

  private:
    TemporaryFolder folder_;
};

struct ProgramOptions {
    std::filesystem::path workingDirectory;
    std::filesystem::path fakeOpenerFolder;
    std::vector<std::pair<std::string, std::string>> environment; // set in addition
    // Words put before the program's command: a tool that changes what the program may do
    // (prlimit, setpriv) and then runs it in its own place, so the PID stays the program's.
    std::vector<std::string> launcher = {};
};

class PorticoProcess {
  public:
    explicit PorticoProcess(const ProgramOptions& options);
    ~PorticoProcess();
    PorticoProcess(const PorticoProcess&) = delete;
    PorticoProcess& operator=(const PorticoProcess&) = delete;

    // Reads output until the startup box's bottom line has arrived (the service listens by
    // then), the program ends, or patience runs out.
    bool WaitForBanner(std::chrono::milliseconds patience = std::chrono::seconds(30));
    // Reads both pipes to their end and reaps the program; its exit status, or nothing when it
    // did not end by itself in time (or was ended by a signal).
    std::optional<int> WaitForExit(std::chrono::milliseconds patience = std::chrono::seconds(30));
    // Ends the program by its PID and reaps it.
    void Stop();

    pid_t Pid() const {
        return pid_;
    }
    const std::string& Output() const {
        return output_;
    }
    const std::string& Errors() const {
        return errors_;
    }

  private:
    // Moves whatever the pipes hold into output_ and errors_, waiting at most until deadline.
    void Pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int outputPipe_ = -1;
    int errorPipe_ = -1;
    std::string output_;
    std::string errors_;
    std::optional<int> exitStatus_;
};

} // namespace portico::testing
