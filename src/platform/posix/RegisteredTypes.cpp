#include "platform/RegisteredTypes.hpp"

#include <fstream>
#include <string>
#include <string_view>

namespace portico::platform {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits off the next blank-separated field; empty when the line holds no more.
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

} // namespace

void ForEachTypeInMimeTypesFile(const std::string& path, const RegisteredTypeSink& sink) {
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        return;
    }
    std::string line;
    std::string extension;
    while (std::getline(input, line)) {
        std::string_view rest = line;
        if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
            rest = rest.substr(0, hash);
        }
        const std::string_view type = NextField(rest);
        if (type.empty()) {
            continue;
        }
        for (std::string_view name = NextField(rest); !name.empty(); name = NextField(rest)) {
            extension.assign(1, '.');
            extension.append(name);
            sink(extension, type);
        }
    }
}

void ForEachRegisteredType(const RegisteredTypeSink& sink) {
    ForEachTypeInMimeTypesFile("/etc/mime.types", sink);
}

} // namespace portico::platform
