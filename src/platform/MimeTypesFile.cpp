#include "platform/Files.hpp"
#include "platform/RegisteredTypes.hpp"

#include <string>
#include <string_view>
#include <vector>

// The mime.types format is the same everywhere; Linux reads its registered types from such a
// file and every system's tests read fixtures in it.
namespace portico::platform {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view NextField(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < line.size() && !IsBlank(line[end])) {
        ++end;
    }
    const std::string_view field = line.substr(start, end - start);
    line.remove_prefix(end);
    return field;
}

void ForEachTypeInLine(std::string_view line, std::string& extension,
                       const RegisteredTypeSink& sink) {
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    const std::string_view type = NextField(line);
    if (type.empty()) {
        return;
    }
    for (std::string_view name = NextField(line); !name.empty(); name = NextField(line)) {
        extension.assign(1, '.');
        extension.append(name);
        sink(extension, type);
    }
}

} // namespace

void ForEachTypeInMimeTypesFile(const std::string& path, const RegisteredTypeSink& sink) {
    // Read through File rather than a narrow-character stream, whose path would be taken in
    // the ANSI code page instead of UTF-8.
    Result<File> file = File::Open(path);
    if (!file) {
        return;
    }
    std::string text;
    std::vector<char> chunk(16384);
    for (std::int64_t offset = 0;;) {
        const Result<std::size_t> read = file->ReadAt(offset, chunk);
        if (!read) {
            return;
        }
        if (*read == 0) {
            break;
        }
        text.append(chunk.data(), *read);
        offset += static_cast<std::int64_t>(*read);
    }
    ForEachTypeInMimeTypesText(text, sink);
}

void ForEachTypeInMimeTypesText(std::string_view text, const RegisteredTypeSink& sink) {
    std::string extension;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        ForEachTypeInLine(text.substr(0, end), extension, sink);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

} // namespace portico::platform
