/*
 * Runs IsLiteralWin32Path over a table of paths and checks which ones it accepts as naming exactly
 * what they spell. The rows from the served root to the two-digit COM name guard against refusing
 * too much, and most of the later ones are spellings Win32 would turn into another file, a data
 * stream or a device.
 */
#include "platform/windows/FilePathRules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace portico::platform {
namespace {

TEST(FilePathRulesTest, RefusesEveryPathThatWin32WouldRewrite) {
    struct Row {
        const char* name;
        // A std::wstring and not a pointer, so that a row can contain a NUL character instead of
        // ending before it.
        std::wstring path;
        bool literal;
    };
    // The names "." and ".." pass, though other names ending in a dot or blank fail, in folders as
    // well as in the last name. A colon passes only as the second character of the path: "a:b" is
    // accepted and "ab:c" is not. Device names count in either case, and what follows the first
    // dot does not rescue them, nor do blanks before it. COM and LPT need exactly one digit, so
    // COM10 is an ordinary name, but a superscript digit counts too.
    const Row rows[] = {
        {"served root", L"C:\\site\\.", true},
        {"file under the root", L"C:\\site\\.\\docs\\index.html", true},
        {"forward slash before an index name", L"C:\\site\\.\\docs/index.html", true},
        {"parent name", L"C:\\site\\.\\a\\..\\b.txt", true},
        {"relative root", L".\\.\\index.html", true},
        {"drive root", L"C:\\\\.", true},
        {"UNC share", L"\\\\server\\share\\.\\a.txt", true},
        {"dot inside a name", L"C:\\site\\.\\archive.tar.gz", true},
        {"blank inside a name", L"C:\\site\\.\\a b.html", true},
        {"device name as a longer word", L"C:\\site\\.\\console.html", true},
        {"COM without a digit", L"C:\\site\\.\\COM.txt", true},
        {"COM with two digits", L"C:\\site\\.\\COM10", true},
        {"trailing dot", L"C:\\site\\.\\index.html.", false},
        {"trailing dots", L"C:\\site\\.\\index.html...", false},
        {"trailing blank", L"C:\\site\\.\\index.html ", false},
        {"folder with a trailing dot", L"C:\\site\\.\\docs.\\index.html", false},
        {"folder with a trailing blank", L"C:\\site\\.\\docs \\index.html", false},
        {"default data stream", L"C:\\site\\.\\index.html::$DATA", false},
        {"named stream", L"C:\\site\\.\\index.html:hidden", false},
        {"drive in mid-path", L"C:\\site\\.c:\\windows\\win.ini", false},
        {"drive-relative path", L"a:b", true},
        {"colon after a longer name", L"ab:c", false},
        {"NUL character", std::wstring(L"C:\\site\\.\\a\0b", 12), false},
        {"CON", L"C:\\site\\.\\CON", false},
        {"con in lower case", L"C:\\site\\.\\con", false},
        {"NUL with an extension", L"C:\\site\\.\\nul.html", false},
        {"AUX with blanks before the extension", L"C:\\site\\.\\aux  .txt", false},
        {"PRN as a folder", L"C:\\site\\.\\prn\\x.html", false},
        {"COM1", L"C:\\site\\.\\COM1", false},
        {"lpt9 with an extension", L"C:\\site\\.\\lpt9.log", false},
        {"COM0", L"C:\\site\\.\\com0", false},
        {"COM with superscript one", L"C:\\site\\.\\COM\u00B9", false},
        {"LPT with superscript three", L"C:\\site\\.\\LPT\u00B3.txt", false},
        {"CONIN$", L"C:\\site\\.\\CONIN$", false},
        {"conout$", L"C:\\site\\.\\conout$", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsLiteralWin32Path(row.path), row.literal);
    }
}

} // namespace
} // namespace portico::platform
