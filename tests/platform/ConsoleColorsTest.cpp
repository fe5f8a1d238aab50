/*
 * Tests how colour sequences become console attributes, and how pipe names are recognised as
 * terminals. ConsoleColorWriter gets a RecordingConsole instead of a real console, so the order of
 * text and attribute changes can be compared as one log. AttributesForColorParameter and
 * IsCygwinPtyPipeName are checked directly through tables. The writer keeps state between calls,
 * namely the attributes found at creation and any unfinished sequence, so each case builds its own
 * console and writer.
 */
#include "platform/windows/ConsoleColors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace portico::platform {
namespace {

// Records what the writer does to a console: text as "text:...", attribute changes as
// "attr:XXXX" in hexadecimal.
class RecordingConsole final : public ConsoleTarget {
  public:
    explicit RecordingConsole(std::uint16_t attributes) : attributes_(attributes) {}

    void WriteText(std::string_view utf8) override {
        log.push_back("text:" + std::string(utf8));
    }
    // Reads are not logged, so a look at the current attributes leaves no trace in the expected
    // logs.
    std::uint16_t CurrentAttributes() override {
        return attributes_;
    }
    void SetAttributes(std::uint16_t attributes) override {
        attributes_ = attributes;
        char text[16];
        std::snprintf(text, sizeof text, "attr:%04X", attributes);
        log.emplace_back(text);
    }

    std::vector<std::string> log;

  private:
    std::uint16_t attributes_;
};

TEST(ConsoleColorsTest, ColourParametersKeepTheBackground) {
    struct Row {
        const char* name;
        const char* parameter;
        std::uint16_t current;
        std::uint16_t expected;
    };
    // The colours replace the lowest hexadecimal digit, keep the next one, which holds the
    // background, and clear the upper byte: 0xC0F7 with "96" becomes 0x00F0 | 0x000B = 0x00FB. A
    // reset ignores the current value and returns this one. Parameters outside the known set
    // return the current value as it was.
    constexpr std::uint16_t reset = 0x0017;
    const Row rows[] = {
        {"dark grey on black", "90", 0x0007, 0x0008},
        {"dark grey on blue", "90", 0x001F, 0x0018},
        {"bright cyan on blue", "96", 0x0017, 0x001B},
        {"bright cyan drops other high bits", "96", 0xC0F7, 0x00FB},
        {"reset", "0", 0x0008, reset},
        {"empty parameter resets", "", 0x0008, reset},
        {"other colour left alone", "31", 0x0008, 0x0008},
        {"bold left alone", "1", 0x000B, 0x000B},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AttributesForColorParameter(row.parameter, row.current, reset), row.expected);
    }
}

TEST(ConsoleColorsTest, WriterTurnsTheBannerSequencesIntoAttributes) {
    RecordingConsole console(0x0017);
    ConsoleColorWriter writer(console);
    writer.Write("\x1b[90m \xE2\x94\x8C\x1b[96m1\x1b[90m end\x1b[0m \n");
    // Each stretch of text is written before the attribute change that follows it, or it would
    // appear in the wrong colour. The input begins with a sequence, and no empty text is logged
    // ahead of it. Background digit 1 survives throughout: 0x0017 becomes 0x0018, then 0x001B, and
    // the reset restores 0x0017.
    const std::vector<std::string> expected = {
        "attr:0018", "text: \xE2\x94\x8C", "attr:001B", "text:1",
        "attr:0018", "text: end",          "attr:0017", "text: \n",
    };
    EXPECT_EQ(console.log, expected);
}

TEST(ConsoleColorsTest, ResetReturnsToTheAttributesOfCreationTime) {
    RecordingConsole console(0x0047);
    ConsoleColorWriter writer(console);
    console.SetAttributes(0x0001); // someone else changes the colour after creation
    // The change just made has logged itself; clearing leaves only what the writer does.
    console.log.clear();
    writer.Write("\x1b[0m");
    EXPECT_EQ(console.log, std::vector<std::string>{"attr:0047"});
}

TEST(ConsoleColorsTest, WriterHandlesSplitOtherAndCombinedSequences) {
    struct Row {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> expected;
    };
    // In the split case "a" is written at once, while the escape and the digit 9 are held until
    // the third write completes "96m". Combined parameters build on one another and cause a single
    // attribute change. The literal "a\x1b" "cb" is in two pieces because c and b are hexadecimal
    // digits and would otherwise be read as part of the \x escape.
    const Row rows[] = {
        {"sequence split between writes",
         {"a\x1b", "[9", "6mb"},
         {"text:a", "attr:000B", "text:b"}},
        {"parameters applied in order", {"\x1b[0;96m"}, {"attr:000B"}},
        {"other final letter dropped", {"a\x1b[2Kb"}, {"text:a", "text:b"}},
        {"escape without bracket drops one byte",
         {"a\x1b"
          "cb"},
         {"text:a", "text:b"}},
        {"plain text passes whole", {"no colour here"}, {"text:no colour here"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingConsole console(0x0007);
        ConsoleColorWriter writer(console);
        for (const std::string& bytes : row.writes) {
            writer.Write(bytes);
        }
        EXPECT_EQ(console.log, row.expected);
    }
}

TEST(ConsoleColorsTest, PtyPipeNamesFollowTheMsysAndCygwinPattern) {
    struct Row {
        const char* name;
        std::wstring pipe;
        bool matches;
    };
    // The name is judged by its parts between hyphens, and at least five are needed. The first
    // must end in \msys or \cygwin, the second must not be empty, the third starts with pty, the
    // fourth is from or to, and the fifth is master. Anything after the fifth is ignored.
    const Row rows[] = {
        {"msys to master", L"\\msys-1888ae32e00d56aa-pty0-to-master", true},
        {"cygwin from master", L"\\cygwin-e022582115c10879-pty12-from-master", true},
        {"device path", L"\\Device\\NamedPipe\\msys-abc-pty1-to-master", true},
        {"further parts allowed", L"\\msys-1-pty0-to-master-extra-parts", true},
        {"four parts", L"\\msys-1888ae32e00d56aa-pty0-to", false},
        {"unknown prefix", L"\\mintty-1-pty0-to-master", false},
        {"prefix without backslash", L"msys-1-pty0-to-master", false},
        {"empty second part", L"\\msys--pty0-to-master", false},
        {"third part not a pty", L"\\msys-1-tty0-to-master", false},
        {"fourth part neither from nor to", L"\\msys-1-pty0-at-master", false},
        {"fifth part not master", L"\\msys-1-pty0-to-slave", false},
        {"letter case counts", L"\\MSYS-1-pty0-to-master", false},
        {"anonymous pipe", L"\\Win32Pipes.00001234.00000002", false},
        {"empty", L"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsCygwinPtyPipeName(row.pipe), row.matches);
    }
}

} // namespace
} // namespace portico::platform
