/*
 * Turns arbitrary bytes into quoted text for messages, keeping printable characters and escaping
 * the rest. AppendQuoted decodes its input as UTF-8 and AppendQuotedByte takes one byte as a code
 * point; both pass characters to AppendCharacter, which chooses between a backslash, the character
 * itself and an escape. Quoted and QuotedByte wrap these two for callers without a string to
 * append to.
 */
#include "http/Quote.hpp"

#include "http/PrintableTable.hpp"
#include "http/Utf8.hpp"

#include <cstddef>

namespace portico::http {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros: 0x1B with two digits uses
// shifts 4 and 0 and gives "1b".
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

void AppendCharacter(std::string& out, char32_t codePoint, char quote) {
    // Only the quote in use is escaped, so a double quote inside single quotes gets no backslash.
    // This comes before the printable test, which would let both characters through bare.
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
        const Utf8Character decoded = DecodeUtf8(bytes);
        // Length 0 marks bytes that do not decode. Just one is escaped and dropped, so decoding
        // resumes at the very next byte and the loop always moves on.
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

} // namespace portico::http
