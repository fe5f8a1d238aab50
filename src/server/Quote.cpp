#include "server/Quote.hpp"

#include "server/PrintableTable.hpp"

#include <cstddef>

namespace portico::server {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 0; // 0: the first byte starts no valid sequence
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. A byte that does not
// start a valid sequence is escaped on its own and decoding resumes at the next byte.
Decoded DecodeUtf8(std::string_view bytes) {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byteAt(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {};
    }
    if (bytes.size() < length) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(i);
        // Only the second byte has a narrowed range; the rest are plain continuation bytes.
        if (next < low || next > high) {
            return {};
        }
        low = 0x80;
        high = 0xBF;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return {codePoint, length};
}

void AppendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(value >> shift) & 0xF]);
    }
}

void AppendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    AppendHex(out, byte, 2);
}

// A character that is not printable: its C escape, or its code in hexadecimal.
void AppendEscapedCharacter(std::string& out, char32_t codePoint) {
    switch (codePoint) {
    case '\a':
        out += "\\a";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\v':
        out += "\\v";
        return;
    default:
        break;
    }
    if (codePoint < 0x20 || codePoint == 0x7F) {
        AppendByteEscape(out, static_cast<unsigned char>(codePoint));
    } else if (codePoint < 0x10000) {
        out += "\\u";
        AppendHex(out, codePoint, 4);
    } else {
        out += "\\U";
        AppendHex(out, codePoint, 8);
    }
}

void AppendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

void AppendCharacter(std::string& out, char32_t codePoint, char quote) {
    if (codePoint == static_cast<char32_t>(quote) || codePoint == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(codePoint));
    } else if (IsPrintableCodePoint(codePoint)) {
        AppendUtf8(out, codePoint);
    } else {
        AppendEscapedCharacter(out, codePoint);
    }
}

} // namespace

void AppendQuoted(std::string& out, std::string_view bytes) {
    out.push_back('"');
    while (!bytes.empty()) {
        const Decoded decoded = DecodeUtf8(bytes);
        if (decoded.length == 0) {
            AppendByteEscape(out, static_cast<unsigned char>(bytes.front()));
            bytes.remove_prefix(1);
            continue;
        }
        AppendCharacter(out, decoded.codePoint, '"');
        bytes.remove_prefix(decoded.length);
    }
    out.push_back('"');
}

void AppendQuotedByte(std::string& out, unsigned char byte) {
    out.push_back('\'');
    // The byte stands for the code point of the same value, so 0x80..0xFF are characters here,
    // not stray UTF-8 bytes; the non-printable ones among them take the \u form.
    AppendCharacter(out, byte, '\'');
    out.push_back('\'');
}

std::string Quoted(std::string_view bytes) {
    std::string out;
    AppendQuoted(out, bytes);
    return out;
}

std::string QuotedByte(unsigned char byte) {
    std::string out;
    AppendQuotedByte(out, byte);
    return out;
}

} // namespace portico::server
