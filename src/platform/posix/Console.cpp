#include "platform/Console.hpp"

#include <cerrno>
#include <unistd.h>

namespace portico::platform {

namespace {

void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

void WriteStandardOutput(std::string_view utf8) {
    WriteAll(STDOUT_FILENO, utf8);
}

void WriteStandardError(std::string_view utf8) {
    WriteAll(STDERR_FILENO, utf8);
}

ConsoleFacts InspectStandardOutput() {
    // A Linux terminal renders ANSI sequences itself, so it counts as a console with
    // virtual-terminal processing.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return {terminal, terminal, false};
}

std::unique_ptr<ByteWriter> MakeConsoleColorWriter() {
    return nullptr;
}

} // namespace portico::platform
