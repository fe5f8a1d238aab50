/*
 * Starts the real program and compares what it prints, and what it answers on a socket, with exact
 * expected text. Each test makes a FakeBrowserOpener, starts a PorticoProcess through Options,
 * waits for the startup box, then checks Output and Errors or talks through a RawClient. The tests
 * share one fixed port, so a program must be gone before the next test starts; the PorticoProcess
 * destructor sees to that.
 */
#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

constexpr std::uint16_t kPort = 5500;
const std::string kText = "text/plain; charset=utf-8";

// The address repeats kPort as text, as do the box and the Host lines below, so they change
// together.
const std::string kNotice = "\n\nOpen your browser on page  http://127.0.0.1:5500/\n"
                            "Portico " PORTICO_VERSION_TEXT "\n" PORTICO_HOME_PAGE "\n"
                            "----------------------------------------\n";

std::string Repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out.append(piece);
    }
    return out;
}

// The box as a pipe receives it, without the PID line, which depends on the process.
std::string BoxBeforePid() {
    // The frame is 51 columns wide inside. The title line is 19 blanks, the 8 characters of
    // "Portico ", the version and 19 blanks, which makes 51 only for a five-character version such
    // as 1.2.3.
    return "\n ┌" + Repeat("─", 51) + "┐ \n" + " │" + std::string(19, ' ') + "Portico " +
           PORTICO_VERSION_TEXT + std::string(19, ' ') + "│ \n" +
           " │               http://127.0.0.1:5500               │ \n"
           " │       (bound on host 0.0.0.0 and port 5500)       │ \n"
           " │                                                   │ \n"
           " │ Handlers ............. 1  Processes ........... 1 │ \n"
           " │ Prefork ....... Disabled  PID ....";
}

class LaunchSequenceTest : public ::testing::Test {
  protected:
    ProgramOptions Options(const FakeBrowserOpener& opener) const {
        return {served_.Path(), opener.Folder(), {}};
    }

    TemporaryFolder served_;
};

TEST_F(LaunchSequenceTest, NoticeThenPlainBoxOnAPipe) {
    FakeBrowserOpener opener;
    PorticoProcess program(Options(opener));
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    const std::string& output = program.Output();
    EXPECT_EQ(output.substr(0, kNotice.size()), kNotice);
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    // substr throws when its start lies past the end, so the minimum turns output shorter than the
    // notice into an empty box and an ordinary failure below.
    const std::string box = output.substr(std::min(output.size(), kNotice.size()));
    EXPECT_EQ(box.substr(0, BoxBeforePid().size()), BoxBeforePid());
    if (!ProgramCommandIsOverridden()) {
        // Natively the program is the spawned process itself, so its PID is known here.
        const std::string pid = std::to_string(program.Pid());
        // Dots and digits fill 18 columns together: BoxBeforePid ends with the first 4 dots, and a
        // five-digit PID leaves 14 - 5 = 9 for this piece.
        const std::string pidLine = std::string(14 - pid.size(), '.') + " " + pid + " │ \n";
        EXPECT_NE(box.find(pidLine), std::string::npos) << box;
        EXPECT_EQ(opener.OpenedAddresses(), "http://127.0.0.1:5500/\n");
    }
    EXPECT_EQ(program.Errors(), "");
}

TEST_F(LaunchSequenceTest, FailedBrowserLaunchIsOneLineAndServingGoesOn) {
    if (ProgramCommandIsOverridden()) {
        GTEST_SKIP() << "the fake opener stands in for xdg-open, which only the Linux build runs";
    }
    FakeBrowserOpener opener(3);
    PorticoProcess program(Options(opener));
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    // The failure line stands between the separator and the box, so the program must wait for the
    // opener to end before it draws the box.
    const std::string expected = kNotice + "xdg-open exited with status 3\n" + BoxBeforePid();
    EXPECT_EQ(program.Output().substr(0, expected.size()), expected);

    RawClient client(kPort);
    client.Send("GET /after-failure HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()),
              MaskedAnswer("404 Not Found", kText, "Cannot GET /after-failure"));
}

TEST_F(LaunchSequenceTest, AnswersNotFoundAndInvalidMethodOverASocket) {
    FakeBrowserOpener opener;
    PorticoProcess program(Options(opener));
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    RawClient client(kPort);
    // The answer names the target without its query and with the angle brackets escaped.
    client.Send("GET /missing<1>.txt?q=2 HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()),
              MaskedAnswer("404 Not Found", kText, "Cannot GET /missing&lt;1&gt;.txt"));

    client.Send("get / HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()),
              MaskedAnswer("400 Bad Request", kText, "Invalid http method"));
}

TEST_F(LaunchSequenceTest, SecondCopyReportsTheTakenPortAndExitsWithOne) {
    FakeBrowserOpener opener;
    PorticoProcess first(Options(opener));
    ASSERT_TRUE(first.WaitForBanner()) << first.Output() << first.Errors();

    PorticoProcess second(Options(opener));
    EXPECT_EQ(second.WaitForExit(), 1);
    // The notice is printed and the browser opened before the port is tried, so a copy that cannot
    // listen still shows the whole notice, but no box.
    EXPECT_EQ(second.Output(), kNotice);
    const std::string prefix = "failed to listen: ";
    const std::string& errors = second.Errors();
    ASSERT_GT(errors.size(), prefix.size() + 1) << errors;
    EXPECT_EQ(errors.substr(0, prefix.size()), prefix);
    EXPECT_EQ(errors.back(), '\n');
    if (!ProgramCommandIsOverridden()) {
        EXPECT_EQ(errors, prefix + std::strerror(EADDRINUSE) + "\n");
        // Both copies share one opener, whose record is appended to, hence two lines.
        EXPECT_EQ(opener.OpenedAddresses(), "http://127.0.0.1:5500/\nhttp://127.0.0.1:5500/\n");
    }

    // The first copy goes on serving.
    RawClient client(kPort);
    client.Send("DELETE /a HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()),
              MaskedAnswer("404 Not Found", kText, "Cannot DELETE /a"));
}

} // namespace
} // namespace portico::testing
