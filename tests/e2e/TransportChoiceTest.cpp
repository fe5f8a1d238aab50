// The program picks its transport by itself: io_uring where the system allows it, Asio where
// it does not (tests/tools/without_io_uring refuses io_uring as containers do). Either way it
// serves; which one served shows in its open descriptors.
#include "engine/Rings.hpp"
#include "support/RawClient.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

constexpr std::uint16_t kPort = 5500;

// How many io_uring instances the process holds open.
int OpenRings(pid_t pid) {
    int rings = 0;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string() == "anon_inode:[io_uring]") {
            ++rings;
        }
    }
    return rings;
}

// The transport the program should have chosen: the one CI names for the run
// (PORTICO_E2E_TRANSPORT, "io_uring" or "asio"), or else what this system allows.
bool IoUringExpected() {
    if (const char* named = std::getenv("PORTICO_E2E_TRANSPORT")) {
        return std::string(named) == "io_uring";
    }
    return engine::RingsUsable();
}

TEST(TransportChoiceTest, ServesThroughIoUringWhereTheSystemAllowsItAndThroughAsioElsewhere) {
    if (ProgramCommandIsOverridden()) {
        GTEST_SKIP() << "the program is run through another command; its process is not ours";
    }
    TemporaryFolder site;
    {
        std::ofstream out(site.Path() / "index.html", std::ios::binary);
        out << "<p>home</p>";
    }
    FakeBrowserOpener opener;
    PorticoProcess program(ProgramOptions{site.Path(), opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    RawClient client(kPort, std::chrono::seconds(5));
    client.Send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    const auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->body, "<p>home</p>");

    const int rings = OpenRings(program.Pid());
    if (IoUringExpected()) {
        // One per worker thread.
        EXPECT_GE(rings, 1);
    } else {
        EXPECT_EQ(rings, 0);
    }
}

} // namespace
} // namespace portico::testing
