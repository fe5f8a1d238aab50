// What only the Windows program shows: the registry's content types, the browser error line
// of a failed ShellExecuteW, the console colour writer on a console without virtual-terminal
// processing, and Win32 names that must not reach another file. These run when the suite is
// pointed at portico.exe under Wine (scripts/wine-tests.sh) and are skipped otherwise.
#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/PorticoProcess.hpp"

extern char** environ;

namespace portico::testing {
namespace {

using namespace std::string_literals;

constexpr std::uint16_t kPort = 5500;

const std::string kNotice = "\n\nOpen your browser on page  http://127.0.0.1:5500/\n"
                            "Portico " PORTICO_VERSION_TEXT "\n" PORTICO_HOME_PAGE "\n"
                            "----------------------------------------\n";

// The words that start a Windows program ("wine"), when the suite runs portico.exe; nothing
// when it runs the native program.
std::optional<std::vector<std::string>> WineWords() {
    if (!ProgramCommandIsOverridden()) {
        return std::nullopt;
    }
    std::vector<std::string> words = ProgramCommand();
    std::string program = words.back();
    std::transform(program.begin(), program.end(), program.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (words.size() < 2 || !program.ends_with(".exe")) {
        return std::nullopt;
    }
    words.pop_back();
    return words;
}

// Runs a Windows tool of the test prefix ("reg add ...") in folder and gives its exit status.
int RunWineTool(const std::vector<std::string>& wine, std::vector<std::string> arguments,
                const std::filesystem::path& folder) {
    std::vector<std::string> words = wine;
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* kWineOnly = "runs only against portico.exe under Wine";

// The answer to a GET on a kept-alive connection, Date masked.
std::string Get(RawClient& client, const std::string& target) {
    client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    return MaskDate(client.ReadAnswerBytes());
}

// Files are written with a known modification time, so their answers are known whole.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    SetModified(path, std::chrono::sys_days{std::chrono::December / 15 / 2026} +
                          std::chrono::hours(5) + std::chrono::minutes(51) +
                          std::chrono::seconds(12));
}

std::string FileAnswer(const std::string& type, const std::string& bytes) {
    return MaskedAnswer("200 OK",
                        {{"Content-Type", type},
                         {"Content-Length", std::to_string(bytes.size())},
                         {"Last-Modified", "Tue, 15 Dec 2026 05:51:12 GMT"}},
                        bytes);
}

std::string NotFound(const std::string& target) {
    return MaskedAnswer("404 Not Found", "text/plain; charset=utf-8", "Cannot GET " + target);
}

TEST(WineTest, RegisteredContentTypesAreServed) {
    const auto wine = WineWords();
    if (!wine) {
        GTEST_SKIP() << kWineOnly;
    }
    TemporaryFolder site;
    struct Registration {
        std::string extension;
        std::string value;
    };
    const Registration registrations[] = {
        {".porticoreg", "application/x-portico-registered"},
        {".porticotxt", "text/x-portico"},
        {".porticocs", "text/x-portico; charset=windows-1252"},
        // A text/plain registration of .js must never win: module scripts would stop loading.
        {".js", "text/plain"},
    };
    for (const Registration& row : registrations) {
        ASSERT_EQ(RunWineTool(*wine,
                              {"reg", "add", "HKEY_CLASSES_ROOT\\" + row.extension, "/v",
                               "Content Type", "/t", "REG_SZ", "/d", row.value, "/f"},
                              site.Path()),
                  0);
    }
    struct Removal {
        const std::vector<std::string>& wine;
        const Registration* rows;
        const TemporaryFolder& site;
        ~Removal() {
            // Only the values this test added: the prefix may have its own .js key.
            for (int i = 0; i < 4; ++i) {
                RunWineTool(wine,
                            {"reg", "delete", "HKEY_CLASSES_ROOT\\" + rows[i].extension, "/v",
                             "Content Type", "/f"},
                            site.Path());
            }
        }
    } removal{*wine, registrations, site};

    for (const char* name : {"a.porticoreg", "b.PORTICOTXT", "c.porticocs", "d.js"}) {
        WriteFile(site.Path() / name, "content of "s + name);
    }
    FakeBrowserOpener opener;
    PorticoProcess program({site.Path(), opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    struct Row {
        const char* target;
        const char* contentType;
    };
    const Row rows[] = {
        {"/a.porticoreg", "application/x-portico-registered"},
        {"/b.PORTICOTXT", "text/x-portico; charset=utf-8"},
        {"/c.porticocs", "text/x-portico; charset=windows-1252"},
        {"/d.js", "text/javascript; charset=utf-8"},
    };
    RawClient client(kPort);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(Get(client, row.target),
                  FileAnswer(row.contentType, "content of "s + (row.target + 1)));
    }
}

// Without an http association ShellExecuteW fails; the system's text for the code is the one
// line after the separator, and serving goes on.
TEST(WineTest, FailedBrowserLaunchIsOneLineAndServingGoesOn) {
    const auto wine = WineWords();
    if (!wine) {
        GTEST_SKIP() << kWineOnly;
    }
    TemporaryFolder site;
    ASSERT_EQ(RunWineTool(*wine, {"reg", "export", "HKEY_CLASSES_ROOT\\http", "http.reg", "/y"},
                          site.Path()),
              0);
    ASSERT_EQ(RunWineTool(*wine, {"reg", "delete", "HKEY_CLASSES_ROOT\\http", "/f"}, site.Path()),
              0);
    struct Restore {
        const std::vector<std::string>& wine;
        const TemporaryFolder& site;
        ~Restore() {
            RunWineTool(wine, {"reg", "import", "http.reg"}, site.Path());
        }
    } restore{*wine, site};

    FakeBrowserOpener opener;
    PorticoProcess program({site.Path(), opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    const std::string& output = program.Output();
    ASSERT_EQ(output.substr(0, kNotice.size()), kNotice);
    const std::size_t box = output.find("\n \xE2\x94\x8C", kNotice.size());
    ASSERT_NE(box, std::string::npos) << output;
    const std::string line = output.substr(kNotice.size(), box - kNotice.size());
    ASSERT_GT(line.size(), 1u) << output;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, one line feed: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_NE(line, "invalid argument\n");
    EXPECT_EQ(opener.OpenedAddresses(), "");

    RawClient client(kPort);
    EXPECT_EQ(Get(client, "/after-failure"), NotFound("/after-failure"));
}

// Drops the cursor and line-clearing sequences Wine's console adds on a terminal, and the
// carriage returns; what stays is the text and the colours Wine drew it in.
std::string WithoutCursorNoise(std::string text) {
    for (const std::string noise : {"\x1b[?25l", "\x1b[?25h", "\x1b[K", "\r"}) {
        for (std::size_t at = text.find(noise); at != std::string::npos;
             at = text.find(noise, at)) {
            text.erase(at, noise.size());
        }
    }
    return text;
}

// Under a pseudo-terminal Wine gives the program a console without virtual-terminal
// processing, so the banner goes through the colour writer as console attributes, which
// Wine's console then draws on the terminal as colour sequences of its own.
TEST(WineTest, ConsoleColourWriterColoursTheBoxOnAClassicConsole) {
    const auto wine = WineWords();
    if (!wine) {
        GTEST_SKIP() << kWineOnly;
    }
    TemporaryFolder site;
    FakeBrowserOpener opener;
    const std::filesystem::path launcher = opener.Folder() / "run-portico";
    {
        std::ofstream out(launcher);
        // The program's PID, so the test can end it and see it gone: script does not wait
        // for the program it ends.
        out << "#!/bin/sh\necho $$ > '" << (opener.Folder() / "program-pid").string() << "'\nexec";
        for (const std::string& word : ProgramCommand()) {
            out << " '" << word << "'";
        }
        out << "\n";
    }
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    std::vector<std::string> words = {"script", "-qec", launcher.string(), "/dev/null"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = {
        "PATH=" + opener.Folder().string() + ":" +
            (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        "TERM=xterm"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name != "PATH" && name != "TERM" && name != "NO_COLOR" &&
            name != "PORTICO_WORKER_PROCESS") {
            environment.emplace_back(text);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    ::posix_spawn_file_actions_addchdir_np(&actions, site.Path().c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "script", &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    ASSERT_EQ(spawned, 0);

    // The box's last character and the reset after it are the end of the banner.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WithoutCursorNoise(output).find("\xE2\x94\x98\x1b[") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pipeEnds[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t received = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (received <= 0) {
            break;
        }
        output.append(chunk, static_cast<std::size_t>(received));
    }
    // The next test needs the port, so the program must be gone, not just told to go.
    pid_t programPid = -1;
    std::ifstream(opener.Folder() / "program-pid") >> programPid;
    const int programHandle =
        programPid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, programPid, 0)) : -1;
    if (programPid > 0) {
        ::kill(programPid, SIGTERM);
    }
    if (programHandle >= 0) {
        pollfd gone{programHandle, POLLIN, 0};
        ::poll(&gone, 1, 10000);
        ::close(programHandle);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pipeEnds[0]);

    const std::string screen = WithoutCursorNoise(output);
    const std::string grey = "\x1b[90m";
    const std::string cyan = "\x1b[96m";
    EXPECT_NE(screen.find("Open your browser on page  http://127.0.0.1:5500/\n"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find(grey + " \xE2\x94\x8C\xE2\x94\x80"), std::string::npos) << screen;
    EXPECT_NE(screen.find(cyan + "Portico " PORTICO_VERSION_TEXT + grey), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Handlers ............. " + cyan + "1" + grey + "  Processes "),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Prefork ....... Disabled  PID ."), std::string::npos) << screen;
    // Wine's console draws only changes of attributes and ends with its own reset form; the
    // banner's bytes passed through unchanged would show the doubled frame colour of line 1
    // and the reset as the banner spells it.
    EXPECT_EQ(screen.find(grey + grey), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\x1b[0m"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\xE2\x94\x98\x1b[m"), std::string::npos) << screen;
}

// Win32 would strip the dots and blanks, read the stream suffix or open the device; the
// program must answer each as a name that does not exist.
TEST(WineTest, NamesThatWin32WouldRewriteAreNotFound) {
    const auto wine = WineWords();
    if (!wine) {
        GTEST_SKIP() << kWineOnly;
    }
    TemporaryFolder site;
    WriteFile(site.Path() / "page.html", "<p>page</p>");
    FakeBrowserOpener opener;
    PorticoProcess program({site.Path(), opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    RawClient client(kPort);
    EXPECT_EQ(Get(client, "/page.html"), FileAnswer("text/html; charset=utf-8", "<p>page</p>"));
    const char* targets[] = {
        "/page.html.", "/page.html%20", "/page.html::$DATA", "/page.html%3A%3A$DATA", "/nul",
        "/CON.html",   "/com1",         "/aux%20.txt",       "/page.html%C0%AE"};
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Get(client, target), NotFound(target));
    }
}

// While the program holds a file, another Windows program may rewrite it in place, but may
// neither delete it nor rename another file over it: the handle shares reading and writing,
// not deletion. A rewrite that shortens the file ends the next answer short.
TEST(WineTest, AHeldFileCanBeRewrittenButNotDeletedOrReplaced) {
    const auto wine = WineWords();
    if (!wine) {
        GTEST_SKIP() << kWineOnly;
    }
    TemporaryFolder site;
    const std::string page(20000, 'p');
    WriteFile(site.Path() / "page.txt", page);
    std::ofstream(site.Path() / "other.txt") << "other";
    FakeBrowserOpener opener;
    PorticoProcess program({site.Path(), opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();
    {
        RawClient client(kPort);
        EXPECT_EQ(Get(client, "/page.txt"), FileAnswer("text/plain; charset=utf-8", page));
    }

    RunWineTool(*wine, {"cmd", "/c", "del page.txt"}, site.Path());
    EXPECT_TRUE(std::filesystem::exists(site.Path() / "page.txt")) << "deleted while held";
    RunWineTool(*wine, {"cmd", "/c", "move /y other.txt page.txt"}, site.Path());
    EXPECT_TRUE(std::filesystem::exists(site.Path() / "other.txt")) << "replaced while held";
    {
        RawClient client(kPort);
        EXPECT_EQ(Get(client, "/page.txt"), FileAnswer("text/plain; charset=utf-8", page));
    }

    RunWineTool(*wine, {"cmd", "/c", "echo short> page.txt"}, site.Path());
    EXPECT_EQ(std::filesystem::file_size(site.Path() / "page.txt"), 7u) << "not rewritten";
    RawClient client(kPort);
    client.Send("GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    // The head promises the length the file had; the answer ends, with the connection, before
    // it is made up with bytes the file no longer holds.
    const std::string received = MaskDate(client.ReadUntilClosed());
    const std::string answer = FileAnswer("text/plain; charset=utf-8", page);
    const std::string head = answer.substr(0, answer.size() - page.size());
    EXPECT_EQ(received.substr(0, head.size()), head);
    EXPECT_EQ(received.find("pppp"), std::string::npos) << "bytes the file no longer holds";
    EXPECT_LT(received.size(), answer.size());
}

} // namespace
} // namespace portico::testing
