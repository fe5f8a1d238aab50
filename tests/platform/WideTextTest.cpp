/*
 * Checks conversion between UTF-8 and UTF-16: the strict form gives no value for malformed input,
 * while the replacing form and the way back put U+FFFD in place of what they cannot convert.
 */
#include "platform/windows/WideText.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace portico::platform {
namespace {

TEST(WideTextTest, StrictConversionAcceptsOnlyWellFormedUtf8) {
    struct Row {
        const char* name;
        std::string utf8;
        std::optional<std::wstring> expected;
    };
    // Overlong forms hide plain characters: C0 AE would decode to 0x2E, a dot, and C1 9C to 0x5C,
    // a backslash. The explicit length 3 keeps the text after the embedded NUL.
    const Row rows[] = {
        {"empty", "", L""},
        {"ascii", "index.html", L"index.html"},
        {"two-byte form", "caf\xC3\xA9", L"caf\u00E9"},
        {"three-byte form", "\xE6\x97\xA5", L"\u65E5"},
        {"four-byte form becomes a surrogate pair", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"embedded NUL is kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"overlong dot", "\xC0\xAE", std::nullopt},
        {"overlong backslash", "\xC1\x9C", std::nullopt},
        {"three-byte overlong dot", "\xE0\x80\xAE", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
        {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"truncated sequence", "a\xC3", std::nullopt},
        {"lone continuation byte", "\x80", std::nullopt},
        {"Latin-1 byte", "caf\xE9", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WideFromUtf8(row.utf8), row.expected);
    }
}

TEST(WideTextTest, ReplacingConversionTurnsBadBytesIntoReplacementCharacters) {
    EXPECT_EQ(WideFromUtf8Replacing("caf\xC3\xA9"), L"caf\u00E9");
    // The literal is split because a \x escape takes every hex digit that follows, and b is one.
    EXPECT_EQ(WideFromUtf8Replacing("a\xFF"
                                    "b"),
              L"a\uFFFDb");
}

TEST(WideTextTest, Utf8FromWideRoundTripsAndReplacesUnpairedSurrogates) {
    EXPECT_EQ(Utf8FromWide(L""), "");
    // The surrogate pair must join into one four-byte sequence, not two of three bytes.
    EXPECT_EQ(Utf8FromWide(L"caf\u00E9 \xD83D\xDE00"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8FromWide(std::wstring(L"a\xD800"
                                        L"b")),
              "a\xEF\xBF\xBD"
              "b");
}

} // namespace
} // namespace portico::platform
