#pragma once
// Standard output and error as the launcher sees them: whole writes of UTF-8 text, and the
// facts the banner needs to decide whether colour sequences can be shown.

#include <memory>
#include <string_view>

namespace portico::platform {

// One write call each; failures are ignored because there is nowhere to report them.
// A Windows console receives the text as Unicode, anything else the UTF-8 bytes unchanged.
void WriteStandardOutput(std::string_view utf8);
void WriteStandardError(std::string_view utf8);

struct ConsoleFacts {
    bool isConsole = false;       // a console (Linux: a terminal)
    bool virtualTerminal = false; // the console renders ANSI sequences itself
    bool cygwinPtyPipe = false;   // a pipe that an MSYS or Cygwin terminal renders
};

ConsoleFacts InspectStandardOutput();

// The byte that ends an ANSI control sequence (ESC "[", parameters, this byte): the rule that
// the writer turning sequences into attributes and the one dropping them must share, or one
// would take text for a sequence that the other shows.
constexpr bool IsSequenceFinalByte(char c) {
    return (c >= '@' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Receives bytes that may hold ANSI colour sequences.
class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    virtual void Write(std::string_view bytes) = 0;
};

// Windows: a writer that turns the banner's colour sequences into console attributes on a
// console without virtual-terminal processing, recording the attributes to reset to now.
// Elsewhere, and on any other kind of output, nothing: standard output renders them itself.
std::unique_ptr<ByteWriter> MakeConsoleColorWriter();

} // namespace portico::platform
