// Everything at once: many connections whose requests, and then whose ends, all arrive while the
// program cannot run. When it runs again it has more to receive than its shared receive buffers
// hold and more to submit in one round than its ring has entries for; every client still gets
// its answer whole, and every connection's descriptor goes back. Through either transport.
#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

constexpr std::uint16_t kPort = 5500;
// Past the receive buffers a worker's connections share (256) and the entries of its ring
// (1024), with one worker or several; the answers, cancellations and closes of one round
// alone need three times as many entries.
constexpr std::size_t kClients = 1500;

std::size_t OpenDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// The test holds a client end of every connection.
bool RaiseOwnDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(BurstTest, RequestsAndEndsOfManyConnectionsArrivingTogetherAreAllServed) {
    if (ProgramCommandIsOverridden()) {
        GTEST_SKIP() << "the program is run through another command; its process is not ours";
    }
    ASSERT_TRUE(RaiseOwnDescriptorLimit(2 * kClients + 64));
    TemporaryFolder site;
    {
        std::ofstream out(site.Path() / "page.html", std::ios::binary);
        for (int i = 0; i < 300; ++i) {
            out << "<p>line " << i << "</p>\n";
        }
    }
    FakeBrowserOpener opener;
    PorticoProcess program(ProgramOptions{site.Path(), opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();
    const pid_t pid = program.Pid();
    const std::string get = "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n";

    // The answer every client must get, and what the program holds with the file cached and
    // no connection open.
    std::string expected;
    std::size_t withFirst = 0;
    {
        RawClient first(kPort);
        first.Send(get);
        expected = MaskDate(first.ReadAnswerBytes());
        ASSERT_EQ(expected.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << expected;
        withFirst = OpenDescriptors(pid);
    }
    std::size_t idle = OpenDescriptors(pid);
    for (int i = 0; i < 500 && idle >= withFirst; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        idle = OpenDescriptors(pid);
    }
    ASSERT_LT(idle, withFirst);

    // Every connection served once, so each is past its first bytes and waits for more.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(kPort, std::chrono::seconds(30)));
        clients.back()->Send(get);
        ASSERT_EQ(MaskDate(clients.back()->ReadAnswerBytes()), expected) << "client " << i;
    }

    // With the program stopped, every client asks again and says it has finished.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (auto& client : clients) {
        client->Send(get);
        client->ShutdownSend();
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kClients; ++i) {
        const std::string answer = MaskDate(clients[i]->ReadUntilClosed());
        if (answer != expected) {
            ++wrong;
            ADD_FAILURE() << "client " << i << " got " << answer.size() << " bytes";
            if (wrong > 5) {
                break;
            }
        }
    }
    EXPECT_EQ(wrong, 0U);
    clients.clear();

    // The program goes on serving, and holds no more than before the clients came.
    RawClient after(kPort);
    after.Send(get);
    EXPECT_EQ(MaskDate(after.ReadAnswerBytes()), expected);
    std::size_t held = OpenDescriptors(pid);
    for (int i = 0; i < 500 && held > idle + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = OpenDescriptors(pid);
    }
    // `after` is still open.
    EXPECT_LE(held, idle + 1);
}

} // namespace
} // namespace portico::testing
