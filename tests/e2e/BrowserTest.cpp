/*
 * Starts the real program on the demo folder, lets a headless browser run the page, and judges the
 * result from the DOM text the browser prints. The helper forks the browser with its standard
 * output on a pipe and reads until end of file or the deadline, then reaps it. The program must
 * have printed its banner before the browser starts, or the page could be requested too early. The
 * page does the checking itself; the test only searches for the markers it leaves.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs a command and collects its standard output, ending it if it is not done within
// `patience`. Standard error goes to /dev/null: the browser is chatty about missing desktop
// services.
std::string RunAndCapture(const std::vector<std::string>& command,
                          std::chrono::milliseconds patience) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        // execv needs a null-terminated array of mutable pointers. They point into `command`,
        // which stays alive in the child until exec replaces it.
        std::vector<char*> arguments;
        for (const auto& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Recomputed on each pass, so output that trickles in cannot extend the deadline. The cast
        // truncates: 0.4 ms left becomes 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the browser did not finish in time";
            ::kill(child, SIGKILL);
            break;
        }
        pollfd entry{pipeEnds[0], POLLIN, 0};
        // A timeout or an interrupting signal both lead back to the deadline check.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = ::read(pipeEnds[0], buffer, sizeof buffer);
        // Zero is end of file, which arrives only when no write end is open; hence the parent
        // closed its own copy before this loop.
        if (count <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    // Reaps the child on both paths, retrying when a signal interrupts. The status is not
    // examined: a failed exec shows up as empty output.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return output;
}

// The demo page checks in its own DOM that each kind of file arrived in a form the browser
// accepts; a headless browser loads it from the real program and the DOM is read back.
TEST(BrowserTest, DemoPageLoadsEverythingInHeadlessChromium) {
    if (!std::filesystem::exists(kChromium)) {
        GTEST_SKIP() << "chromium is not installed (" << kChromium
                     << "); scripts/install-deps.sh installs it";
    }
    FakeBrowserOpener opener;
    PorticoProcess program({PORTICO_DEMO_FOLDER, opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    TemporaryFolder profile;
    const std::string dom = RunAndCapture(
        {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-quic", "--user-data-dir=" + profile.Path().string(),
         "--virtual-time-budget=15000", "--dump-dom", "http://127.0.0.1:5500/"},
        std::chrono::seconds(90));

    // Checked first, since single results mean little until the page has finished.
    ASSERT_NE(dom.find("data-checks=\"done\""), std::string::npos) << dom;
    for (const std::string check : {"module", "wasm", "json", "stylesheet", "font", "svg"}) {
        SCOPED_TRACE(check);
        // An exact text match, attribute order included: "wasm" looks for <li id="wasm"
        // data-state="ok">.
        EXPECT_NE(dom.find("<li id=\"" + check + "\" data-state=\"ok\">"), std::string::npos)
            << dom;
    }
    if (!ProgramCommandIsOverridden()) {
        EXPECT_EQ(opener.OpenedAddresses(), "http://127.0.0.1:5500/\n")
            << "only the fake opener was asked to open a browser";
    }
}

} // namespace
} // namespace portico::testing
