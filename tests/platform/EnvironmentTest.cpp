/*
 * Compares the platform's environment queries with what Win32 was told or reports. Three of the
 * four tests change state of the whole process (its variables, its working directory, its affinity
 * mask), so each undoes its change once the readings are taken, and the tests must not run side by
 * side in one process.
 */
#include "platform/Environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace portico::platform {
namespace {

TEST(EnvironmentTest, VariablesAreReadAsUtf8) {
    struct Row {
        const char* name;
        const wchar_t* variable;
        const wchar_t* value; // nullptr: not set
        std::optional<std::string> expected;
    };
    // The rows keep plain pointers, so this string has to outlive them.
    const std::wstring longValue(5000, L'x');
    // Unset and set to nothing must stay distinct: GetEnvironmentVariableW returns 0 for both, and
    // the last error tells them apart. In the wide value U+00E9 becomes the bytes C3 A9 and U+65E5
    // becomes E6 97 A5.
    const Row rows[] = {
        {"missing", L"PORTICO_TEST_MISSING", nullptr, std::nullopt},
        {"empty", L"PORTICO_TEST_EMPTY", L"", std::string()},
        {"ascii", L"PORTICO_TEST_ASCII", L"dumb", std::string("dumb")},
        {"non-ascii", L"PORTICO_TEST_WIDE", L"caf\u00E9 \u65E5",
         std::string("caf\xC3\xA9 \xE6\x97\xA5")},
        {"longer than the first buffer", L"PORTICO_TEST_LONG", longValue.c_str(),
         std::string(5000, 'x')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(::SetEnvironmentVariableW(row.variable, row.value));
        // The names are plain ASCII, so casting each unit to char loses nothing.
        const std::string name = [&] {
            std::string narrow;
            for (const wchar_t* c = row.variable; *c != L'\0'; ++c) {
                narrow.push_back(static_cast<char>(*c));
            }
            return narrow;
        }();
        EXPECT_EQ(EnvironmentVariable(name.c_str()), row.expected);
        ::SetEnvironmentVariableW(row.variable, nullptr);
    }
}

TEST(EnvironmentTest, WorkingDirectoryHasNoTrailingSeparatorExceptAtADriveRoot) {
    wchar_t saved[MAX_PATH] = {};
    ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, saved), 0u);
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder =
        std::wstring(temp) + L"portico-cwd-\u00E9" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));

    // Entered with a trailing backslash, so that an answer which merely echoes this path fails the
    // check on its last character.
    ASSERT_TRUE(::SetCurrentDirectoryW((folder + L"\\").c_str()));
    const std::optional<std::string> inFolder = WorkingDirectory();
    // At a root the backslash has to stay, because C: alone means the current folder of that
    // drive.
    ASSERT_TRUE(::SetCurrentDirectoryW(L"C:\\"));
    const std::optional<std::string> atRoot = WorkingDirectory();
    ::SetCurrentDirectoryW(saved);
    ::RemoveDirectoryW(folder.c_str());

    ASSERT_TRUE(inFolder.has_value());
    EXPECT_NE(inFolder->find("portico-cwd-\xC3\xA9"), std::string::npos);
    EXPECT_NE(inFolder->back(), '\\');
    EXPECT_EQ(atRoot, std::optional<std::string>("C:\\"));
}

TEST(EnvironmentTest, ProcessFactsComeFromTheSystem) {
    EXPECT_EQ(CurrentProcessId(), ::GetCurrentProcessId());
    EXPECT_EQ(PathSeparator(), '\\');
}

// A process limited to one processor (start /affinity 1) must not start threads that could only
// take turns on it.
TEST(EnvironmentTest, ProcessorCountFollowsTheAffinityMask) {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    ASSERT_NE(::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask), 0);
    // Isolates the lowest set bit: for a mask of 1100 the negation ends in 0100, and the two share
    // only 0100. Taking a bit from the process's own mask matters because processor 0 may not be
    // in it.
    const DWORD_PTR lowest = processMask & (~processMask + 1);
    if (::SetProcessAffinityMask(::GetCurrentProcess(), lowest) == 0) {
        GTEST_SKIP() << "the affinity mask cannot be narrowed here";
    }
    // Has to be read before the old mask is put back.
    const unsigned narrowed = UsableProcessorCount();
    ::SetProcessAffinityMask(::GetCurrentProcess(), processMask);
    EXPECT_EQ(narrowed, 1U);
    EXPECT_GE(UsableProcessorCount(), 1U);
}

} // namespace
} // namespace portico::platform
