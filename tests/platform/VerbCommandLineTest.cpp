/*
 * Runs VerbFolder over whole command lines, program name included, and compares the folder found
 * or its absence. A quoted folder ends at the next quote and only blanks may follow it; anything
 * else gives no folder instead of a partial one.
 */
#include "platform/windows/VerbCommandLine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace portico::platform {
namespace {

TEST(VerbCommandLineTest, ReadsTheFolderExplorerSubstituted) {
    struct Row {
        const char* name;
        std::wstring commandLine;
        std::optional<std::wstring> folder;
    };
    const std::wstring program = L"\"C:\\Program Files\\Portico\\portico-here.exe\"";
    // Backslashes are plain text here. The usual argument rules would read the \" in "C:\" as an
    // escaped quote and lose the drive root. In an unquoted folder inner blanks stay and outer
    // ones go: " C:\my site " gives C:\my site.
    const Row rows[] = {
        {"quoted folder", program + L" \"C:\\Users\\ann\\my app\"", L"C:\\Users\\ann\\my app"},
        {"drive root keeps its backslash", program + L" \"C:\\\"", L"C:\\"},
        {"network share", program + L" \"\\\\server\\share\\site\"", L"\\\\server\\share\\site"},
        {"shell characters stay text", program + L" \"C:\\a %WINDIR% & b ^ | c !x! (d)\"",
         L"C:\\a %WINDIR% & b ^ | c !x! (d)"},
        {"blanks around the folder", program + L"\t \"C:\\site\" \t", L"C:\\site"},
        {"unquoted program", L"portico-here.exe \"C:\\site\"", L"C:\\site"},
        {"unquoted folder with a blank", program + L" C:\\my site ", L"C:\\my site"},
        {"no folder", program, std::nullopt},
        {"only blanks after the program", program + L"  ", std::nullopt},
        {"empty quotes", program + L" \"\"", std::nullopt},
        {"unclosed quote", program + L" \"C:\\site", std::nullopt},
        {"text after the closing quote", program + L" \"C:\\site\" \"D:\\other\"", std::nullopt},
        {"text glued to the closing quote", program + L" \"C:\\site\"x", std::nullopt},
        {"quote inside an unquoted folder", program + L" C:\\si\"te", std::nullopt},
        {"unclosed program quote", L"\"C:\\portico-here.exe \"C:\\site\"", std::nullopt},
        {"empty command line", L"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto folder = VerbFolder(row.commandLine);
        // Must be fatal, because the comparison below dereferences the expected folder whenever
        // one was found.
        ASSERT_EQ(folder.has_value(), row.folder.has_value());
        if (folder) {
            EXPECT_EQ(std::wstring(*folder), *row.folder);
        }
    }
}

} // namespace
} // namespace portico::platform
