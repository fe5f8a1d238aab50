#pragma once
// Strict UTF-8, one character at a time: no overlong forms, no surrogates, nothing above
// U+10FFFF. What the bytes mean is for the caller to decide; this only reads and writes them.

#include <cstddef>
#include <string>
#include <string_view>

namespace portico::http {

struct Utf8Character {
    char32_t codePoint = 0;
    std::size_t length = 0; // 0: the bytes at the front start no well-formed character
};

// The character at the front of `bytes`, which must not be empty.
Utf8Character DecodeUtf8(std::string_view bytes);

// A scalar value (below U+110000, no surrogate) in one to four bytes.
void AppendUtf8(std::string& out, char32_t codePoint);

} // namespace portico::http
