/*
 * Tests what is found out about standard output, and what is written to it, when it is a file, a
 * named or anonymous pipe, or an invalid handle. Each test puts its own handle in place through
 * StandardOutputSwap, calls the functions, and reads back what arrived where there is something to
 * read. Standard output belongs to the whole process, so these tests must not run on parallel
 * threads, and a swap has to end before its handle is closed.
 */
#include "platform/Console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace portico::platform {
namespace {

// Points standard output at a handle for the life of the object; standard output comes back
// even when an assertion fails, so later tests still print.
class StandardOutputSwap {
  public:
    // The old handle is saved in the initialiser, before the body replaces it. The replacement is
    // only borrowed: whoever opened it still has to close it.
    explicit StandardOutputSwap(HANDLE replacement) : saved_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
        ::SetStdHandle(STD_OUTPUT_HANDLE, replacement);
    }
    ~StandardOutputSwap() {
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    }
    // A copy would put the saved handle back a second time, possibly in the middle of a later
    // swap.
    StandardOutputSwap(const StandardOutputSwap&) = delete;
    StandardOutputSwap& operator=(const StandardOutputSwap&) = delete;

  private:
    HANDLE saved_;
};

// Stops at a read of zero bytes, which is the end of a file, or at a failed read, which is how a
// pipe reports that its write end is closed. On a pipe with an open write end it would wait
// forever.
std::string ReadAll(HANDLE handle) {
    std::string bytes;
    char buffer[256];
    DWORD read = 0;
    while (::ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
    }
    return bytes;
}

TEST(ConsoleTest, FileOutputGetsTheUtf8BytesAndNoColourWriter) {
    wchar_t folder[MAX_PATH] = {};
    wchar_t path[MAX_PATH] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(::GetTempFileNameW(folder, L"pco", 0, path), 0u);
    // GetTempFileNameW has already created the file, so CREATE_ALWAYS opens it emptied. It is
    // deleted when the handle closes.
    const HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string text = "\n\nOpen your browser on page  http://127.0.0.1:5500/\n"
                             "\xE2\x94\x8C\xE2\x94\x80 caf\xC3\xA9\n";
    {
        StandardOutputSwap swap(file);
        const ConsoleFacts facts = InspectStandardOutput();
        EXPECT_FALSE(facts.isConsole);
        EXPECT_FALSE(facts.virtualTerminal);
        EXPECT_FALSE(facts.cygwinPtyPipe);
        EXPECT_EQ(MakeConsoleColorWriter(), nullptr);
        WriteStandardOutput(text);
    }
    ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    // Reading and writing share one file position, so it has to go back to the start first.
    // Equality also shows that line feeds were not turned into CR LF.
    EXPECT_EQ(ReadAll(file), text);
    ::CloseHandle(file);
}

TEST(ConsoleTest, MsysTerminalPipeIsRecognisedAndAnOrdinaryPipeIsNot) {
    struct Row {
        const char* name;
        std::wstring pipeName;
        bool ptyPipe;
    };
    // The process id keeps the names of two simultaneous test runs apart; with one instance
    // allowed per pipe, a second creation under the same name would fail.
    const std::wstring unique = std::to_wstring(::GetCurrentProcessId());
    const Row rows[] = {
        {"msys pty pipe", L"\\\\.\\pipe\\msys-" + unique + L"ab-pty0-to-master", true},
        {"cygwin pty pipe", L"\\\\.\\pipe\\cygwin-" + unique + L"cd-pty3-from-master", true},
        {"other named pipe", L"\\\\.\\pipe\\portico-" + unique + L"-pty0-to-master", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No client connects to this pipe; it is only inspected, never written to.
        const HANDLE pipe = ::CreateNamedPipeW(row.pipeName.c_str(), PIPE_ACCESS_OUTBOUND,
                                               PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        ConsoleFacts facts;
        {
            StandardOutputSwap swap(pipe);
            facts = InspectStandardOutput();
        }
        ::CloseHandle(pipe);
        EXPECT_FALSE(facts.isConsole);
        EXPECT_EQ(facts.cygwinPtyPipe, row.ptyPipe);
    }

    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    ConsoleFacts facts;
    {
        StandardOutputSwap swap(writeEnd);
        facts = InspectStandardOutput();
        // Nobody reads yet, so the text has to fit into the pipe's buffer or this call would
        // block.
        WriteStandardOutput("through the pipe");
    }
    ::CloseHandle(writeEnd);
    EXPECT_FALSE(facts.isConsole);
    EXPECT_FALSE(facts.cygwinPtyPipe);
    // The write end must already be closed here, or ReadAll would not return.
    EXPECT_EQ(ReadAll(readEnd), "through the pipe");
    ::CloseHandle(readEnd);
}

TEST(ConsoleTest, InvalidStandardOutputIsNeitherConsoleNorPipe) {
    StandardOutputSwap swap(INVALID_HANDLE_VALUE);
    const ConsoleFacts facts = InspectStandardOutput();
    EXPECT_FALSE(facts.isConsole);
    EXPECT_FALSE(facts.cygwinPtyPipe);
    EXPECT_EQ(MakeConsoleColorWriter(), nullptr);
    WriteStandardOutput("nowhere to go"); // must neither crash nor block
}

} // namespace
} // namespace portico::platform
