// Out of descriptors, the program stops accepting for a while instead of ending, and serves
// the connections that waited once some are free again, through either transport. The
// program runs with a low descriptor limit, which connections kept open use up.
#include "support/RawClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

constexpr std::uint16_t kPort = 5500;

// How many of the descriptor numbers below `limit` the process has open: the limit bounds the
// numbers, not the count (a descriptor it inherited may lie above).
std::size_t OpenBelow(pid_t pid, std::size_t limit) {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        if (std::stoul(entry.path().filename().string()) < limit) {
            ++count;
        }
    }
    return count;
}

// Waits, a bounded time, until every descriptor number below `limit` is taken, as the
// program opens them on threads of its own; whether it got there.
bool EventuallyFull(pid_t pid, std::size_t limit) {
    for (int i = 0; i < 500; ++i) {
        if (OpenBelow(pid, limit) == limit) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A missing file's answer needs no descriptor of its own: only the connections take them.
void ExpectServed(RawClient& client) {
    const auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 404 Not Found");
}

const std::string kGet = "GET /missing.html HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n";

// Whether the program cannot run out of descriptors as itself: a sanitizer build checks each
// virtual call on an object of a type it has not met through a pipe, and with no descriptor
// left reports a fault that is not there.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

TEST(AcceptPauseTest, OutOfDescriptorsTheProgramWaitsAndServesThoseThatWaited) {
    if (ProgramCommandIsOverridden()) {
        GTEST_SKIP() << "the program is run through another command; its process is not ours";
    }
    if (SanitizerBuild()) {
        GTEST_SKIP() << "a sanitizer build needs descriptors of its own to check calls";
    }
    constexpr std::size_t kLimit = 64;
    TemporaryFolder site;
    FakeBrowserOpener opener;
    ProgramOptions options{site.Path(), opener.Folder(), {}};
    options.launcher = {"prlimit", "--nofile=" + std::to_string(kLimit), "--"};
    PorticoProcess program(options);
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();
    const pid_t pid = program.Pid();

    // More connections than the limit allows: the first take every descriptor left and stay
    // open, the rest wait in the listener's queue.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < kLimit; ++i) {
        clients.push_back(std::make_unique<RawClient>(kPort, std::chrono::seconds(20)));
        clients.back()->Send(kGet);
    }
    ASSERT_TRUE(EventuallyFull(pid, kLimit)) << "the program holds " << OpenBelow(pid, kLimit);

    // Once the first half has gone, every other one is served.
    clients.erase(clients.begin(), clients.begin() + kLimit / 2);
    for (auto& client : clients) {
        ExpectServed(*client);
    }
    // And the program goes on serving.
    RawClient after(kPort, std::chrono::seconds(20));
    after.Send(kGet);
    ExpectServed(after);
}

// With room for two connections beside what the program holds from its start, it serves
// connections in turn, however many arrive at once: each worker's event loop is open from the
// start, not made (taking descriptors) by a worker's first connection, when none may be left.
TEST(AcceptPauseTest, WithRoomForTwoConnectionsTheProgramServesThemInTurn) {
    if (ProgramCommandIsOverridden()) {
        GTEST_SKIP() << "the program is run through another command; its process is not ours";
    }
    if (SanitizerBuild()) {
        GTEST_SKIP() << "a sanitizer build needs descriptors of its own to check calls";
    }
    constexpr std::size_t kWide = 64;
    TemporaryFolder site;
    FakeBrowserOpener opener;
    // What the program holds once serving, with no connection open.
    std::size_t needs = 0;
    {
        ProgramOptions options{site.Path(), opener.Folder(), {}};
        options.launcher = {"prlimit", "--nofile=" + std::to_string(kWide), "--"};
        PorticoProcess program(options);
        ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();
        std::size_t withOne = 0;
        {
            RawClient client(kPort);
            client.Send(kGet);
            ExpectServed(client);
            withOne = OpenBelow(program.Pid(), kWide);
        }
        for (int i = 0; i < 500 && OpenBelow(program.Pid(), kWide) != withOne - 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        needs = OpenBelow(program.Pid(), kWide);
        ASSERT_EQ(needs, withOne - 1);
    }

    ProgramOptions options{site.Path(), opener.Folder(), {}};
    options.launcher = {"prlimit", "--nofile=" + std::to_string(needs + 2), "--"};
    PorticoProcess program(options);
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<RawClient>(kPort, std::chrono::seconds(20)));
            clients.back()->Send(kGet);
        }
        for (auto& client : clients) {
            ExpectServed(*client);
            // Its descriptor goes back for the next one waiting.
            client.reset();
        }
    }
}

} // namespace
} // namespace portico::testing
