#pragma once
// ASCII letter case and hexadecimal digits, as HTTP compares names and decodes escapes and as
// Windows compares device names. Units outside ASCII never change: request bytes are not text
// in any encoding we could assume. It lives at the bottom so that every layer shares one copy.

#include <cstddef>
#include <string_view>

namespace portico::platform {

template <typename Char> constexpr Char LowerAscii(Char c) {
    return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c + (Char('a') - Char('A'))) : c;
}

template <typename Char> constexpr Char UpperAscii(Char c) {
    return (c >= Char('a') && c <= Char('z')) ? static_cast<Char>(c - (Char('a') - Char('A'))) : c;
}

// For both kinds of character; the overloads below are what callers use.
template <typename Char>
constexpr bool EqualsIgnoringCaseOf(std::basic_string_view<Char> a,
                                    std::basic_string_view<Char> b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Overloads rather than a template, so that literals and strings convert as they are passed.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return EqualsIgnoringCaseOf(a, b);
}
constexpr bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return EqualsIgnoringCaseOf(a, b);
}

// The digit's value, or -1 when the byte is no hexadecimal digit.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace portico::platform
