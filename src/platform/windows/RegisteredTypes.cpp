#include "platform/RegisteredTypes.hpp"

#include "platform/Files.hpp"
#include "platform/windows/WideText.hpp"

#include <string>
#include <vector>
#include <windows.h>

namespace portico::platform {

namespace {

// Registry key names are at most 255 units long.
constexpr DWORD kMaxKeyNameUnits = 256;

// The subkey's "Content Type" when it is a string value, exactly as stored: REG_EXPAND_SZ
// values are not expanded, since the registry's text is what the machine registered.
std::optional<std::wstring> ContentTypeOf(HKEY classes, const std::wstring& name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(classes, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<wchar_t> data(128);
    DWORD type = 0;
    LSTATUS status = ERROR_MORE_DATA;
    DWORD bytes = 0;
    while (status == ERROR_MORE_DATA) {
        bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        status = ::RegQueryValueExW(key, L"Content Type", nullptr, &type,
                                    reinterpret_cast<BYTE*>(data.data()), &bytes);
        if (status == ERROR_MORE_DATA) {
            data.resize(bytes / sizeof(wchar_t) + 1);
        }
    }
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    // The stored data may or may not end in NUL units; the string ends at the first one.
    std::wstring_view value(data.data(), bytes / sizeof(wchar_t));
    return std::wstring(value.substr(0, value.find(L'\0')));
}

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

void ForEachRegisteredType(const RegisteredTypeSink& sink) {
    std::wstring name(kMaxKeyNameUnits, L'\0');
    for (DWORD index = 0;; ++index) {
        DWORD units = kMaxKeyNameUnits;
        const LSTATUS status = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name.data(), &units,
                                               nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            return; // ERROR_NO_MORE_ITEMS, or a listing that cannot be read any further
        }
        const std::wstring_view keyName(name.data(), units);
        if (keyName.size() < 2 || keyName.front() != L'.') {
            continue;
        }
        const std::wstring subkey(keyName);
        if (const std::optional<std::wstring> value = ContentTypeOf(HKEY_CLASSES_ROOT, subkey)) {
            sink(Utf8FromWide(subkey), Utf8FromWide(*value));
        }
    }
}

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
    std::string extension;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        ForEachTypeInLine(rest.substr(0, end), extension, sink);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
}

} // namespace portico::platform
