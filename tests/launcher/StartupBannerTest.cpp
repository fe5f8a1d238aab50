/*
 * Checks the boxed start-up banner, first as a whole and then by its parts. The complete text is
 * compared once after StripColorSequences and once with its colour sequences in place;
 * table-driven tests then cover the address lines, centring, dot filling and choice of writer
 * separately. The arithmetic rests on 51 columns between the borders, or 55 with both borders and
 * the blank outside each. Widths are counted in columns rather than bytes because the box
 * characters take three bytes each in UTF-8. The tests share only constants and helpers, so they
 * can run in any order.
 */
#include "launcher/StartupBanner.hpp"

#include "launcher/ColorStripWriter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::launcher {
namespace {

// Dark grey, bright cyan and reset. These sequences take up bytes but no columns, so a banner has
// to be stripped before its width is measured.
const std::string F = "\x1b[90m";
const std::string V = "\x1b[96m";
const std::string R = "\x1b[0m";

// Repeats a whole string, because a box character such as "─" is three bytes and does not fit the
// std::string(count, char) constructor. A count of zero or less gives an empty string.
std::string Repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out.append(piece);
    }
    return out;
}

// Counts the bytes that start a UTF-8 character: continuation bytes have the form 10xxxxxx, so
// masking with 0xC0 leaves 0x80 and they add nothing. "─" is three bytes and counts as 1. The cast
// keeps bytes above 0x7F from being treated as negative numbers.
int Columns(std::string_view text) {
    int columns = 0;
    for (const char c : text) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return columns;
}

// Splits at line feeds and keeps whatever follows the last one, even when it is empty: "a\n" gives
// "a" and "". The line count therefore also shows whether the text ends with a line feed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Both edges are 54 columns: a blank, a corner, 51 strokes and a corner. The blank after the right
// corner is left out here, so the expected texts add it themselves before the line feed.
const std::string kTop = " ┌" + Repeat("─", 51) + "┐";
const std::string kBottom = " └" + Repeat("─", 51) + "┘";

TEST(StartupBannerTest, PlainBoxForAFixedProcessId) {
    // The title line adds up to the inner width: 19 blanks, 13 columns of title and 19 blanks make
    // 51.
    const std::string expected = "\n" + kTop + " \n" + " │" + std::string(19, ' ') +
                                 "Portico 1.0.0" + std::string(19, ' ') + "│ \n" +
                                 " │               http://127.0.0.1:5500               │ \n"
                                 " │       (bound on host 0.0.0.0 and port 5500)       │ \n"
                                 " │                                                   │ \n"
                                 " │ Handlers ............. 1  Processes ........... 1 │ \n"
                                 " │ Prefork ....... Disabled  PID .............. 4321 │ \n" +
                                 kBottom + " \n\n";

    const std::string banner =
        ComposeStartupBanner({"Portico 1.0.0", "0.0.0.0:5500", false, 1, 4321});
    EXPECT_EQ(StripColorSequences(banner), expected);
}

TEST(StartupBannerTest, ColouredBoxForAFixedProcessId) {
    // The grey sequence stands twice before the top edge and once at the start of each later box
    // line. After a cyan value grey is switched on again, so the rest of the line keeps the
    // frame's colour. The single reset comes after the bottom corner but before the trailing
    // blank. "Disabled" has no cyan around it, unlike the numbers.
    const std::string expected =
        "\n" + F + F + kTop + " \n" +                                                       //
        F + " │ " + std::string(18, ' ') + V + "Portico 1.0.0" + F + std::string(18, ' ') + //
        " │ \n" +                                                                           //
        F + " │               http://127.0.0.1:5500               │ \n" +                   //
        F + " │       (bound on host 0.0.0.0 and port 5500)       │ \n" +                   //
        F + " │" + std::string(51, ' ') + "│ \n" +                                          //
        F + " │ Handlers " + std::string(13, '.') + " " + V + "1" + F + "  Processes " +    //
        std::string(11, '.') + " " + V + "1" + F + " │ \n" +                                //
        F + " │ Prefork ." + std::string(6, '.') + " Disabled  PID ...." +                  //
        std::string(10, '.') + " " + V + "4321" + F + " │ \n" +                             //
        F + kBottom + R + " \n\n";

    EXPECT_EQ(ComposeStartupBanner({"Portico 1.0.0", "0.0.0.0:5500", false, 1, 4321}), expected);
}

TEST(StartupBannerTest, EveryLineIsFiftyFiveColumnsForAnyProcessId) {
    // One process id for each length from one digit to ten; the last is the largest 32-bit
    // unsigned value. The dots have to shrink as the number grows, or the right border would move.
    const std::uint32_t pids[] = {8,      42,      123,      4321,      98765,
                                  654321, 7654321, 87654321, 987654321, 4294967295};
    for (const std::uint32_t pid : pids) {
        const std::string digits = std::to_string(pid);
        SCOPED_TRACE(digits);
        const std::string plain = StripColorSequences(
            ComposeStartupBanner({BannerTitle(), "0.0.0.0:5500", false, 1, pid}));
        const std::vector<std::string> lines = Lines(plain);
        // An empty line, eight box lines, an empty line, and nothing after the last line feed.
        ASSERT_EQ(lines.size(), 11U);
        EXPECT_EQ(lines[0], "");
        for (std::size_t i = 1; i <= 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Columns(lines[i]), 55);
            EXPECT_EQ(lines[i].back(), ' ');
        }
        EXPECT_EQ(lines[9], "");
        EXPECT_EQ(lines[10], "");
        // The four fixed dots are followed by 14 minus the digit count: 4321 gets 10 more, and
        // 4294967295 gets 4. Ending the searched text with the border also proves that nothing
        // stands between the number and the edge.
        const std::string pidField =
            "PID ...." + std::string(14 - digits.size(), '.') + " " + digits + " │ ";
        EXPECT_NE(lines[7].find(pidField), std::string::npos);
    }
}

TEST(StartupBannerTest, TitleNamesTheLayerAndVersion) {
    EXPECT_EQ(BannerTitle().substr(0, 8), "Portico ");
    // With the eight columns of "Portico " this leaves five for the version, as in "1.0.0". A
    // longer version such as "1.10.0" would make 14 columns and fail here.
    EXPECT_EQ(Columns(BannerTitle()), 13);
}

TEST(StartupBannerTest, AddressLinesFollowTheLocalAddress) {
    const struct {
        const char* address;
        bool secure;
        const char* pageLine;
        const char* boundLine;
    } cases[] = {
        {"0.0.0.0:5500", false, "http://127.0.0.1:5500", "(bound on host 0.0.0.0 and port 5500)"},
        {":8080", false, "http://127.0.0.1:8080", "(bound on host 0.0.0.0 and port 8080)"},
        {"0.0.0.0:443", true, "https://127.0.0.1:443", "(bound on host 0.0.0.0 and port 443)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.address);
        const std::string plain = StripColorSequences(
            ComposeStartupBanner({"Portico 1.0.0", row.address, row.secure, 1, 1}));
        const std::vector<std::string> lines = Lines(plain);
        // The expected line gets its padding from CenterPlain itself, so this test is about the
        // wording; the padding is pinned down by the CenterPlain rows.
        EXPECT_EQ(lines[3], " │ " + CenterPlain(row.pageLine) + " │ ");
        EXPECT_EQ(lines[4], " │ " + CenterPlain(row.boundLine) + " │ ");
    }
}

TEST(StartupBannerTest, CenterPlainRows) {
    // The field is 49 columns, the inner width less one blank at each side. The left pad is half
    // the free space rounded down: "ab" leaves 47, so 23 go left and 24 right. Text of 49 or more
    // comes back unchanged and is not cut.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"odd length: equal pads", "http://127.0.0.1:5500",
         std::string(14, ' ') + "http://127.0.0.1:5500" + std::string(14, ' ')},
        {"37 bytes", "(bound on host 0.0.0.0 and port 5500)",
         std::string(6, ' ') + "(bound on host 0.0.0.0 and port 5500)" + std::string(6, ' ')},
        {"even length: one blank more on the right", "ab",
         std::string(23, ' ') + "ab" + std::string(24, ' ')},
        {"empty", "", std::string(49, ' ')},
        {"exactly the width", std::string(49, 'x'), std::string(49, 'x')},
        {"wider than the width", std::string(60, 'x'), std::string(60, 'x')},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CenterPlain(row.text), row.expected);
    }
}

TEST(StartupBannerTest, CenterColoredRows) {
    // The colour sequences do not count towards the 49 columns: 18 + 13 + 18 for the usual title.
    // Twelve columns leave 37, so both pads are 18 and one more blank follows. "Pórtico 1.0.0" is
    // 14 bytes but 13 code points, and is padded like the plain title. The last two rows pin down
    // text wider than the field, where 58 columns still get a trailing blank and 60 do not.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"13-column title", "Portico 1.0.0",
         std::string(18, ' ') + V + "Portico 1.0.0" + F + std::string(18, ' ')},
        {"even width gets one more blank", "Portico 1.0",
         std::string(19, ' ') + V + "Portico 1.0" + F + std::string(19, ' ')},
        {"twelve columns", "Portico 10.0",
         std::string(18, ' ') + V + "Portico 10.0" + F + std::string(18, ' ') + " "},
        {"width by code points", "Pórtico 1.0.0",
         std::string(18, ' ') + V + "Pórtico 1.0.0" + F + std::string(18, ' ')},
        {"even width just over the content", std::string(58, 'x'),
         V + std::string(58, 'x') + F + " "},
        {"even width far over the content", std::string(60, 'x'), V + std::string(60, 'x') + F},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CenterColored(row.text), row.expected);
    }
}

TEST(StartupBannerTest, DottedValueRows) {
    // The dots number the width less the text length, followed by one blank and the value, so a
    // value that fits yields width + 1 columns: 13 + 1 + 1 = 15 for "1" in 14. Once the value
    // fills the field the dots vanish but the blank stays, and a longer value is not cut.
    const struct {
        const char* name;
        std::string text;
        int width;
        std::string expected;
    } cases[] = {
        {"one digit", "1", 14, std::string(13, '.') + " " + V + "1" + F},
        {"narrower field", "1", 12, std::string(11, '.') + " " + V + "1" + F},
        {"Disabled stays uncoloured", "Disabled", 14, "...... Disabled"},
        {"as long as the field", std::string(14, '9'), 14, " " + V + std::string(14, '9') + F},
        {"longer than the field", std::string(16, '9'), 14, " " + V + std::string(16, '9') + F},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DottedValue(row.text, row.width), row.expected);
    }
}

TEST(StartupBannerTest, WriterSelectionRows) {
    using K = BannerWriterKind;
    const platform::ConsoleFacts pipe{false, false, false};
    const platform::ConsoleFacts classicConsole{true, false, false};
    const platform::ConsoleFacts terminal{true, true, false};
    const platform::ConsoleFacts ptyPipe{false, false, true};
    // An unset variable is kept apart from an empty one; the table has a row where NO_COLOR is set
    // but empty.
    const std::optional<std::string> unset;
    // The rows fix an order of precedence. A marker of exactly "1" silences the banner whatever
    // else is set. Otherwise NO_COLOR of exactly "1", TERM of exactly "dumb", or output that is
    // neither a console nor a pty pipe selects the stripping writer. What remains gets colours,
    // including a console without virtual terminal support.
    const struct {
        const char* name;
        platform::ConsoleFacts facts;
        std::optional<std::string> term;
        std::optional<std::string> noColor;
        std::optional<std::string> marker;
        K expected;
    } cases[] = {
        {"pipe or file", pipe, "xterm", unset, unset, K::ColorStrip},
        {"terminal", terminal, "xterm-256color", unset, unset, K::ColorWriter},
        {"classic console", classicConsole, unset, unset, unset, K::ColorWriter},
        {"cygwin pty pipe", ptyPipe, "xterm", unset, unset, K::ColorWriter},
        {"dumb terminal", terminal, "dumb", unset, unset, K::ColorStrip},
        {"TERM is compared exactly", terminal, "DUMB", unset, unset, K::ColorWriter},
        {"NO_COLOR=1", terminal, "xterm", "1", unset, K::ColorStrip},
        {"NO_COLOR=true keeps colours", terminal, "xterm", "true", unset, K::ColorWriter},
        {"NO_COLOR=yes keeps colours", classicConsole, unset, "yes", unset, K::ColorWriter},
        {"empty NO_COLOR keeps colours", terminal, unset, "", unset, K::ColorWriter},
        {"NO_COLOR=1 on a pty pipe", ptyPipe, unset, "1", unset, K::ColorStrip},
        {"worker process", terminal, "xterm", unset, "1", K::Nothing},
        {"worker marker on a pipe", pipe, "dumb", "1", "1", K::Nothing},
        {"marker with another value", terminal, unset, unset, "true", K::ColorWriter},
        {"marker 0 on a pipe", pipe, unset, unset, "0", K::ColorStrip},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SelectBannerWriter(row.facts, {row.term, row.noColor, row.marker}), row.expected);
    }
}

} // namespace
} // namespace portico::launcher
