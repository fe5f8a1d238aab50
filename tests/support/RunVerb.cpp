// Runs a folder verb the way Explorer runs a static verb: the command registered under
// HKEY_CLASSES_ROOT\<verb key>\command, with the folder's path put in place of %V, %1 and %L,
// handed whole to CreateProcessW and started from another working directory (the system
// folder), so that the folder a program serves can only come from the command. Waits for it.
//
//   run_verb.exe "Directory\shell\Portico" "C:\some folder"
//
// Exit status: the command's, or 2 when the verb is missing or its program cannot start.
// clang-format off
#include <windows.h>
#include <shellapi.h> // needs <windows.h> first
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void Say(const std::wstring& text) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                            nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                          bytes, nullptr, nullptr);
    std::fprintf(stderr, "run_verb: %s\n", utf8.c_str());
    std::fflush(stderr);
}

} // namespace

int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3) {
        Say(L"usage: run_verb VERB_KEY FOLDER");
        return 2;
    }
    const std::wstring key = std::wstring(arguments[1]) + L"\\command";
    const std::wstring folder = arguments[2];

    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr,
                       &bytes) != ERROR_SUCCESS) {
        Say(L"no command under HKEY_CLASSES_ROOT\\" + key);
        return 2;
    }
    std::wstring command(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                       command.data(), &bytes) != ERROR_SUCCESS) {
        Say(L"cannot read HKEY_CLASSES_ROOT\\" + key);
        return 2;
    }
    command.resize(std::wcslen(command.c_str()));

    std::wstring line;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const wchar_t next = i + 1 < command.size() ? command[i + 1] : L'\0';
        if (command[i] == L'%' && std::wcschr(L"VvLl1", next) != nullptr && next != L'\0') {
            line += folder;
            ++i;
        } else {
            line += command[i];
        }
    }
    Say(L"running " + line);

    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, system,
                          &startup, &process)) {
        Say(L"cannot start the command, error " + std::to_wstring(::GetLastError()));
        return 2;
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
