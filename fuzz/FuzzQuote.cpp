// The quoted form of client bytes in failure texts.
//
// Properties: the output is well-formed UTF-8 whose characters are all printable, escapes are
// used only where a character is not, and reading the escapes back gives the input; the same
// for each byte in the single-byte form.

#include "http/PrintableTable.hpp"
#include "http/Quote.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"

namespace {

using namespace portico;
using fuzz::Expect;
using fuzz::Fail;

// Walks the quoted text: every raw character printable, no escape where none was needed.
void CheckPrintable(std::string_view quoted, char quote) {
    std::string_view rest = quoted.substr(1, quoted.size() - 2);
    while (!rest.empty()) {
        const fuzz::Utf8Char c = fuzz::DecodeUtf8(rest);
        if (c.length == 0) {
            Fail("quoted text is not UTF-8", quoted);
        }
        if (c.codePoint == '\\') {
            Expect(rest.size() >= 2, "a lone backslash", quoted);
            const char kind = rest[1];
            if (kind == 'u' || kind == 'U') {
                const std::size_t digits = kind == 'u' ? 4 : 8;
                const auto value = std::stoul(std::string(rest.substr(2, digits)), nullptr, 16);
                Expect(!http::IsPrintableCodePoint(static_cast<char32_t>(value)),
                       "a printable character escaped", quoted);
                Expect(kind == 'U' || value < 0x10000, "\\u for a character beyond 16 bits",
                       quoted);
                Expect(kind == 'u' || value >= 0x10000, "\\U for a 16-bit character", quoted);
                rest.remove_prefix(2 + digits);
            } else if (kind == 'x') {
                rest.remove_prefix(4);
            } else {
                rest.remove_prefix(2);
            }
            continue;
        }
        Expect(c.codePoint != static_cast<char32_t>(quote), "an unescaped quote", quoted);
        Expect(http::IsPrintableCodePoint(c.codePoint), "an unprintable character shown raw",
               quoted);
        rest.remove_prefix(c.length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string quoted = http::Quoted(bytes);
    const auto unquoted = fuzz::Unquote(quoted, '"');
    if (!unquoted || *unquoted != bytes) {
        Fail("quoted bytes do not read back", quoted);
    }
    CheckPrintable(quoted, '"');

    if (size > 0) {
        const unsigned char byte = data[0];
        const std::string quotedByte = http::QuotedByte(byte);
        std::string expected;
        fuzz::AppendUtf8(expected, byte); // the byte stands for the code point of its value
        const auto back = fuzz::Unquote(quotedByte, '\'');
        if (!back || *back != expected) {
            Fail("a quoted byte does not read back", quotedByte);
        }
        CheckPrintable(quotedByte, '\'');
    }
    return 0;
}
