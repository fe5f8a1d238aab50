/*
 * Lowers ASCII and multi-byte UTF-8 letters, and expects malformed sequences to come through byte
 * for byte.
 */
#include "files/UnicodeLowerCase.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::files {
namespace {

struct LowerCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(UnicodeLowerCaseTest, LowersAsciiAndOtherScripts) {
    // "×" sits among the Latin-1 capitals but has no lower case; adding 0x20 as for its neighbours
    // would give "÷". In the truncated row the "A" before the broken bytes is still lowered.
    const std::vector<LowerCase> cases = {
        {"ascii", ".HTML", ".html"},
        {"ascii untouched", ".a1-_~", ".a1-_~"},
        {"latin-1", ".ÄÖÜ", ".äöü"},
        {"multiplication sign stays", "×", "×"},
        {"latin extended, every other", "ĀāĂ", "āāă"},
        {"greek", "ΣΩ", "σω"},
        {"cyrillic", "ЖЯЁ", "жяё"},
        {"fullwidth", "ＡＢ", "ａｂ"},
        {"deseret, four bytes", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        {"invalid bytes pass", "\xC3(\xFF", "\xC3(\xFF"},
        {"truncated sequence passes", "A\xE2\x82", "a\xE2\x82"},
        {"overlong form passes", "\xC0\x81", "\xC0\x81"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Fresh for each row, so it holds that row's output alone.
        std::string out;
        AppendLowerCase(row.text, out);
        EXPECT_EQ(out, row.expected);
    }
}

} // namespace
} // namespace portico::files
