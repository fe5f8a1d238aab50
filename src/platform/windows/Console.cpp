/*
 * Writes UTF-8 text to the standard streams and finds out what standard output is connected to. A
 * write looks up its handle anew, then goes to WriteConsoleW as UTF-16 if that handle is a
 * console, or to WriteFile as unchanged bytes if not, so redirected output stays UTF-8. For a
 * console without virtual terminal processing, MakeConsoleColorWriter gives a writer that sends
 * its bytes through ConsoleColorWriter, which calls back into the console target for text and
 * attributes. A failed write drops the rest of its text without a report.
 */
#include "platform/Console.hpp"

#include "platform/windows/ConsoleColors.hpp"
#include "platform/windows/WideText.hpp"

#include <cstddef>
#include <windows.h>

namespace portico::platform {

namespace {

// Console writes go through in pieces this size at most: old consoles fail large WriteConsoleW
// calls outright instead of writing part of them.
constexpr DWORD kConsoleChunkUnits = 8192;
// FILE_NAME_INFO: a 32-bit length in bytes, then the name; 524 bytes leave room for 260 units.
constexpr DWORD kNameInfoBytes = 524;
constexpr DWORD kVirtualTerminalProcessing = 0x0004;

// GetConsoleMode succeeds only on a console handle, so a file or pipe fails it and the mode itself
// is of no interest here.
bool IsConsoleHandle(HANDLE handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

void WriteToConsole(HANDLE console, std::string_view utf8) {
    const std::wstring wide = WideFromUtf8Replacing(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        DWORD units =
            rest.size() < kConsoleChunkUnits ? static_cast<DWORD>(rest.size()) : kConsoleChunkUnits;
        // A surrogate pair is never split between two calls.
        if (units < rest.size() && IS_HIGH_SURROGATE(rest[units - 1])) {
            // With 10000 units left and a high surrogate at index 8191, this call takes 8191 units
            // and the next one begins with the whole pair.
            --units;
        }
        DWORD written = 0;
        // A call may write less than it was asked to, so the loop advances by what was written; a
        // success that wrote nothing has to end it, or it would spin forever.
        if (!::WriteConsoleW(console, rest.data(), units, &written, nullptr) || written == 0) {
            return;
        }
        rest.remove_prefix(written);
    }
}

void WriteBytes(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile counts in 32 bits while a view can be longer, so the size is capped at 1 GiB
        // before it is narrowed.
        const DWORD size =
            bytes.size() < 0x40000000 ? static_cast<DWORD>(bytes.size()) : 0x40000000;
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), size, &written, nullptr) || written == 0) {
            return;
        }
        bytes.remove_prefix(written);
    }
}

void WriteStandard(DWORD which, std::string_view utf8) {
    const HANDLE handle = ::GetStdHandle(which);
    // GetStdHandle gives null when the process has no such stream, as a windowed program may not,
    // and INVALID_HANDLE_VALUE when it fails.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (IsConsoleHandle(handle)) {
        WriteToConsole(handle, utf8);
    } else {
        WriteBytes(handle, utf8);
    }
}

bool IsCygwinPtyPipe(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_PIPE) {
        return false;
    }
    // DWORD elements keep the record's alignment.
    DWORD buffer[kNameInfoBytes / sizeof(DWORD)] = {};
    if (!::GetFileInformationByHandleEx(handle, FileNameInfo, buffer, kNameInfoBytes)) {
        return false;
    }
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
    const std::size_t maxBytes = kNameInfoBytes - offsetof(FILE_NAME_INFO, FileName);
    // The length is in bytes and the name has no terminator. After the 4-byte length field 520
    // bytes remain, so the view never runs past 260 units.
    const std::size_t bytes = info->FileNameLength < maxBytes ? info->FileNameLength : maxBytes;
    return IsCygwinPtyPipeName(std::wstring_view(info->FileName, bytes / sizeof(wchar_t)));
}

class StandardOutputConsole final : public ConsoleTarget {
  public:
    explicit StandardOutputConsole(HANDLE console) : console_(console) {}

    void WriteText(std::string_view utf8) override {
        WriteToConsole(console_, utf8);
    }
    std::uint16_t CurrentAttributes() override {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!::GetConsoleScreenBufferInfo(console_, &info)) {
            return kDefaultAttributes;
        }
        return info.wAttributes;
    }
    void SetAttributes(std::uint16_t attributes) override {
        ::SetConsoleTextAttribute(console_, attributes);
    }

  private:
    // Light grey on black, the console's own default, for a console that cannot be queried.
    static constexpr std::uint16_t kDefaultAttributes = 0x0007;
    HANDLE console_;
};

// Owns the console target that the colour writer draws on, so the two live and die together.
class StandardOutputColorWriter final : public ByteWriter {
  public:
    explicit StandardOutputColorWriter(HANDLE console) : console_(console), writer_(console_) {}

    void Write(std::string_view bytes) override {
        writer_.Write(bytes);
    }

  private:
    // Must stay declared before the writer: the writer's constructor already asks this console for
    // its current attributes.
    StandardOutputConsole console_;
    ConsoleColorWriter writer_;
};

} // namespace

void WriteStandardOutput(std::string_view utf8) {
    WriteStandard(STD_OUTPUT_HANDLE, utf8);
}

void WriteStandardError(std::string_view utf8) {
    WriteStandard(STD_ERROR_HANDLE, utf8);
}

ConsoleFacts InspectStandardOutput() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ConsoleFacts facts;
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return facts;
    }
    DWORD mode = 0;
    facts.isConsole = ::GetConsoleMode(output, &mode) != 0;
    // The mode is meaningful only when GetConsoleMode succeeded, hence the test of isConsole
    // first.
    facts.virtualTerminal = facts.isConsole && (mode & kVirtualTerminalProcessing) != 0;
    facts.cygwinPtyPipe = !facts.isConsole && IsCygwinPtyPipe(output);
    return facts;
}

// Null means there is nothing to translate for: no output handle, output that is not a console, or
// a console that interprets escape sequences itself.
std::unique_ptr<ByteWriter> MakeConsoleColorWriter() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    DWORD mode = 0;
    if (!::GetConsoleMode(output, &mode) || (mode & kVirtualTerminalProcessing) != 0) {
        return nullptr;
    }
    return std::make_unique<StandardOutputColorWriter>(output);
}

} // namespace portico::platform
