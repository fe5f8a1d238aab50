#pragma once
// Helpers the fuzz targets share: reading back the quoted form of failure texts, UTF-8 encoding
// of code points (by iconv), and stopping on a broken property with a message libFuzzer reports.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>
#include <optional>
#include <string>
#include <string_view>

namespace portico::fuzz {

// A broken property is a finding like a crash: the message says which, then abort() makes
// libFuzzer keep the input.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void Expect(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) {
        Fail(what, detail);
    }
}

// The C library's converter, not a copy of the server's encoder: an oracle that shared its
// code could not catch that code's faults. `codePoint` is a scalar value; iconv refuses others.
inline void AppendUtf8(std::string& out, char32_t codePoint) {
    static const iconv_t converter = ::iconv_open("UTF-8", "UTF-32LE");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        Fail("the C library cannot convert UTF-32LE to UTF-8");
    }
    char in[4];
    for (int i = 0; i < 4; ++i) {
        in[i] = static_cast<char>((codePoint >> (8 * i)) & 0xFF);
    }
    char encoded[8];
    char* inAt = in;
    std::size_t inLeft = sizeof in;
    char* outAt = encoded;
    std::size_t outLeft = sizeof encoded;
    if (::iconv(converter, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1) ||
        inLeft != 0) {
        Fail("iconv refused a code point", std::to_string(static_cast<std::uint32_t>(codePoint)));
    }
    out.append(encoded, static_cast<std::size_t>(outAt - encoded));
}

// One well-formed UTF-8 character at the front of `bytes`: its code point and length, or a
// length of 0. Written apart from the quoting code so that the two can check each other.
struct Utf8Char {
    char32_t codePoint = 0;
    std::size_t length = 0;
};

inline Utf8Char DecodeUtf8(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        return {lead, 1};
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
        smallest = 0x10000;
    } else {
        return {};
    }
    if (bytes.size() < length) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {};
        }
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    if (codePoint < smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {};
    }
    return {codePoint, length};
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1; // the quoted form writes lower-case digits only
}

// The bytes a quoted text stands for: \xNN as that byte, \u and \U as the code point in UTF-8,
// the C escapes as their control bytes, anything else as it is. Nothing when the text is not
// exactly one quoted string between `quote` characters.
inline std::optional<std::string> Unquote(std::string_view quoted, char quote) {
    if (quoted.size() < 2 || quoted.front() != quote || quoted.back() != quote) {
        return std::nullopt;
    }
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < quoted.size();) {
        const char c = quoted[i];
        if (c == quote) {
            return std::nullopt; // an unescaped quote ends the string early
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 == quoted.size()) {
            return std::nullopt;
        }
        const char kind = quoted[i + 1];
        const auto readHex = [&](std::size_t digits) -> std::optional<char32_t> {
            if (i + 2 + digits > quoted.size()) {
                return std::nullopt;
            }
            char32_t value = 0;
            for (std::size_t d = 0; d < digits; ++d) {
                const int digit = HexDigit(quoted[i + 2 + d]);
                if (digit < 0) {
                    return std::nullopt;
                }
                value = value * 16 + static_cast<char32_t>(digit);
            }
            return value;
        };
        std::size_t used = 2;
        switch (kind) {
        case 'a':
            out.push_back('\a');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'v':
            out.push_back('\v');
            break;
        case '\\':
            out.push_back('\\');
            break;
        case 'x': {
            const auto value = readHex(2);
            if (!value) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(*value));
            used = 4;
            break;
        }
        case 'u':
        case 'U': {
            const std::size_t digits = kind == 'u' ? 4 : 8;
            const auto value = readHex(digits);
            if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
                return std::nullopt;
            }
            AppendUtf8(out, *value);
            used = 2 + digits;
            break;
        }
        default:
            if (kind != quote) {
                return std::nullopt;
            }
            out.push_back(quote);
            break;
        }
        i += used;
    }
    return out;
}

} // namespace portico::fuzz
