#include "http/Quote.hpp"

#include "http/PrintableTable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace portico::http {
namespace {

TEST(QuoteTest, QuotesByteStrings) {
    struct Case {
        std::string_view name;
        std::string_view bytes;
        std::string_view quoted;
    };
    const Case cases[] = {
        {"empty", "", R"("")"},
        {"plain text as it is", "GET / HTTP/1.1", R"("GET / HTTP/1.1")"},
        {"quote and backslash escaped", "a\"b\\c'", R"("a\"b\\c'")"},
        {"C escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other control bytes and DEL", std::string_view("\x00\x01\x1f\x7f", 4),
         R"("\x00\x01\x1f\x7f")"},
        {"printable UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
        {"ideograph inside a First/Last range", "\xe4\xb8\x80\xe9\xbf\xbf",
         "\"\xe4\xb8\x80\xe9\xbf\xbf\""},
        {"stray byte",
         "a\xff"
         "b",
         R"("a\xffb")"},
        {"truncated sequence, each byte alone", "\xe2\x82", R"("\xe2\x82")"},
        {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
        {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"lone continuation byte before a valid character", "\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},
        {"C1 control", "\xc2\x85", R"("\u0085")"},
        {"no-break space is not the ASCII blank", "\xc2\xa0", R"("\u00a0")"},
        {"format character", "\xe2\x80\x8b", R"("\u200b")"},
        {"private use", "\xee\x80\x80", R"("\ue000")"},
        {"non-printable above the BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"unassigned last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quoted(c.bytes), c.quoted);
    }
}

TEST(QuoteTest, QuotesSingleBytesAsLatin1Characters) {
    struct Case {
        unsigned char byte;
        std::string_view quoted;
    };
    // The byte is a code point here: 0xe9 prints as the two UTF-8 bytes of U+00E9, where Quoted()
    // would write a lone 0xe9 as \xe9. Between single quotes it is the single quote that needs
    // escaping, not the double one.
    const Case cases[] = {
        {'x', "'x'"},          {'\r', R"('\r')"},     {'\n', R"('\n')"},     {'\'', R"('\'')"},
        {'"', R"('"')"},       {'\\', R"('\\')"},     {0x00, R"('\x00')"},   {0x7f, R"('\x7f')"},
        {0x85, R"('\u0085')"}, {0xa0, R"('\u00a0')"}, {0xad, R"('\u00ad')"}, {0xe9, "'\xc3\xa9'"},
        {0xff, "'\xc3\xbf'"},
    };
    for (const auto& c : cases) {
        // As an int the byte shows up in the trace as a number, not as a raw control character.
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(QuotedByte(c.byte), c.quoted);
    }
    // Two quotes, a backslash and the letter r.
    EXPECT_EQ(QuotedByte('\r').size(), 4u);
}

TEST(QuoteTest, PrintableTableFollowsTheGeneralCategories) {
    struct Case {
        char32_t codePoint;
        bool printable;
    };
    // Several rows sit on both sides of an edge, such as 0x7E and 0x7F, or on the first and last
    // code point of a block, such as 0x4E00 and 0x9FFF. 0x110000 is beyond Unicode and must simply
    // give false.
    const Case cases[] = {
        {0x1F, false},     {0x20, true},      {0x7E, true},    {0x7F, false},   {0xA0, false},
        {0xA1, true},      {0xAD, false},     {0x301, true},   {0x3400, true},  {0x4DBF, true},
        {0x4E00, true},    {0x9FFF, true},    {0xAC00, true},  {0xD7A3, true},  {0xD800, false},
        {0xE000, false},   {0xFFFD, true},    {0x1F600, true}, {0x323AF, true}, {0xE0001, false},
        {0x10FFFF, false}, {0x110000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.codePoint));
        EXPECT_EQ(IsPrintableCodePoint(c.codePoint), c.printable);
    }
}

} // namespace
} // namespace portico::http
