#include "platform/RegisteredTypes.hpp"

#include "platform/windows/WideText.hpp"

#include <optional>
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

} // namespace portico::platform
