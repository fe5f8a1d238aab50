#include "platform/ServeFolder.hpp"

#include "platform/Console.hpp"
#include "platform/SystemError.hpp"
#include "platform/windows/VerbCommandLine.hpp"
#include "platform/windows/WideText.hpp"

#include <optional>
#include <string>
#include <windows.h>

namespace portico::platform {

namespace {

constexpr wchar_t kPortico[] = L"portico.exe";
// The status of a process that Ctrl+C or Ctrl+Break ended: the user stopped Portico on purpose.
constexpr DWORD kControlCExit = 0xC000013A;

// Explorer starts a console program in a console of its own, which closes when the program
// ends; a message printed just before would vanish unread. A console that a shell also holds
// stays open, so there is nothing to wait for.
void KeepOwnConsoleOpen() {
    DWORD processes[2] = {};
    if (::GetConsoleProcessList(processes, 2) != 1) {
        return;
    }
    WriteStandardError("Press Enter to close this window.\n");
    wchar_t line[64];
    DWORD read = 0;
    ::ReadConsoleW(::GetStdHandle(STD_INPUT_HANDLE), line, 64, &read, nullptr);
}

int Fail(const std::string& message) {
    WriteStandardError("portico-here: " + message + "\n");
    KeepOwnConsoleOpen();
    return 1;
}

// Portico is the program installed beside this one, wherever that is, not one found in PATH.
std::optional<std::wstring> SiblingProgram() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD units =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (units == 0) {
            return std::nullopt;
        }
        if (units < path.size()) {
            path.resize(units);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto separator = path.find_last_of(L"\\/");
    path.resize(separator == std::wstring::npos ? 0 : separator + 1);
    return path + kPortico;
}

} // namespace

int RunServeFolder() {
    const auto folder = VerbFolder(::GetCommandLineW());
    if (!folder) {
        return Fail("usage: portico-here \"FOLDER\" (serves FOLDER with the portico.exe beside "
                    "this program)");
    }
    const std::wstring folderText(*folder);
    if (!::SetCurrentDirectoryW(folderText.c_str())) {
        return Fail("cannot serve the folder \"" + Utf8FromWide(folderText) +
                    "\": " + SystemErrorText(::GetLastError()));
    }
    const auto program = SiblingProgram();
    if (!program) {
        return Fail("cannot find its own folder: " + SystemErrorText(::GetLastError()));
    }

    // Portico shares this console and standard handles; it inherits the working directory.
    std::wstring commandLine = L"\"" + *program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, &process)) {
        return Fail("cannot start " + Utf8FromWide(*program) + ": " +
                    SystemErrorText(::GetLastError()));
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    // Portico has printed why it stopped (a port already taken, say).
    if (status != 0 && status != kControlCExit) {
        KeepOwnConsoleOpen();
    }
    return static_cast<int>(status);
}

} // namespace portico::platform
