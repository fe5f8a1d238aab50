/*
 * Checks that terminal escape sequences are removed from text before it reaches the writer behind.
 * CapturingWriter keeps each Write() as an entry of its own, so the test can check the number of
 * writes as well as the text.
 */
#include "launcher/ColorStripWriter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::launcher {
namespace {

class CapturingWriter final : public platform::ByteWriter {
  public:
    void Write(std::string_view bytes) override {
        writes.emplace_back(bytes);
    }
    std::vector<std::string> writes;
};

TEST(ColorStripWriterTest, DropsEscapeSequencesInOneWrite) {
    // In the row with two escapes, the second ESC is taken as the one byte after the first, so [0m
    // stays as text. The split literal keeps c and b from being read as hex digits.
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"no sequence", "plain text\n", "plain text\n"},
        {"the banner's three colours", "\x1b[90m┌─┐\x1b[96m1\x1b[0m \n", "┌─┐1 \n"},
        {"parameters with semicolons", "a\x1b[1;31;40mb", "ab"},
        {"final byte @", "a\x1b[@b", "ab"},
        {"final byte Z", "a\x1b[12Zb", "ab"},
        {"cursor movement", "a\x1b[2Kb\x1b[1Ac", "abc"},
        {"ESC and one other byte",
         "a\x1b"
         "cb",
         "ab"},
        {"ESC at the very end", "ab\x1b", "ab"},
        {"unterminated sequence", "ab\x1b[12;3", "ab"},
        {"two escapes in a row", "a\x1b\x1b[0mb", "a[0mb"},
        {"only a sequence", "\x1b[0m", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        CapturingWriter target;
        ColorStripWriter writer(target);
        writer.Write(row.input);
        // Exactly one write is expected even when nothing is left of the input, and the next line
        // needs that entry.
        ASSERT_EQ(target.writes.size(), 1U);
        EXPECT_EQ(target.writes[0], row.expected);
    }
}

} // namespace
} // namespace portico::launcher
