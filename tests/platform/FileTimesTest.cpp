/*
 * Checks that file times outside the range of the system clock are clamped to its ends instead of
 * wrapping. One test feeds seconds and nanoseconds straight to FileTimeFromSeconds, and the other
 * stamps a real file with such a time and reads it back through File::Info.
 */
#include "platform/Files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace portico::platform {
namespace {

using Clock = std::chrono::system_clock;

// Seconds since 1970 of 2300-01-01: a time file systems hold and nanosecond readings do not.
constexpr std::int64_t kYear2300 = 10413792000;

TEST(FileTimesTest, TimesBeyondTheClockBecomeItsLimits) {
    struct Case {
        const char* name;
        std::int64_t seconds;
        std::int64_t nanoseconds;
        Clock::time_point expected;
    };
    // Nanoseconds convert to the clock's own duration without a cast only if its ticks are fine
    // enough to lose nothing, so this line does not compile with a coarser clock.
    const Clock::time_point ordinary{std::chrono::seconds(1700000000) +
                                     std::chrono::nanoseconds(123456789)};
    // A signed 64-bit count of nanoseconds reaches about 9223372036 seconds either side of 1970,
    // roughly 1677 to 2262, so the last three rows fall outside it.
    const Case cases[] = {
        {"an ordinary time, to the nanosecond", 1700000000, 123456789, ordinary},
        {"before 1970", -86400, 0, Clock::time_point(std::chrono::hours(-24))},
        {"the year 2300", kYear2300, 0, Clock::time_point::max()},
        {"the year 30828 (Windows' last)", 910692730085, 0, Clock::time_point::max()},
        {"the year 1000", -30610224000, 0, Clock::time_point::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileTimeFromSeconds(c.seconds, c.nanoseconds), c.expected);
    }
}

// A file modified in 2300 reads as the latest time the clock holds, so it stays newer than any
// date a client sends, instead of wrapping to 1716 and passing for unchanged.
TEST(FileTimesTest, FileModifiedAfterTheClocksLastReadsAsItsLimit) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("portico-future-" + std::to_string(std::random_device{}()) + ".txt");
    // The temporary stream closes at the end of this statement, so no later flush can replace the
    // time set below.
    std::ofstream(path) << "later";
#ifdef _WIN32
    const HANDLE handle = ::CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // FILETIME counts 100-nanosecond ticks from 1601: 10413792000 seconds make 104137920000000000
    // ticks, and the ticks from 1601 to 1970 bring that to 220582656000000000.
    const auto ticks = static_cast<std::uint64_t>(kYear2300) * 10000000 + 116444736000000000ULL;
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const bool set = ::SetFileTime(handle, nullptr, nullptr, &time) != 0;
    ::CloseHandle(handle);
#else
    // The first entry is the access time, the second the modification time.
    const timespec times[2] = {{kYear2300, 0}, {kYear2300, 0}};
    const bool set = ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
    if (!set) {
        std::filesystem::remove(path);
        GTEST_SKIP() << "this file system cannot hold the year 2300";
    }
    {
        // The inner scope ends the File's life before the removal below, since Windows refuses to
        // delete a file that is open without delete sharing.
        Result<File> file = File::Open(path.string());
        ASSERT_TRUE(file);
        const Result<FileInfo> info = file->Info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->modified, Clock::time_point::max());
    }
    std::filesystem::remove(path);
}

} // namespace
} // namespace portico::platform
