/*
 * Exercises File on real files in a temporary folder: opening, facts, positioned reads, sharing,
 * moves and the literal reading of names. For each test the fixture plants three files under a
 * fresh root, and Served turns a request path into the path given to File::Open. Changes made
 * behind an open File go through Win32 directly, so the tests see how it behaves beside other
 * users of the same file.
 */
#include "platform/Files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <windows.h>

namespace portico::platform {
namespace {

// Sizes the buffer by the byte count, which is enough because no UTF-8 byte yields more than one
// UTF-16 unit, then cuts it to the units written: the 5 bytes of "caf\xC3\xA9" become 4 units. An
// empty input or a failed conversion gives an empty string.
std::wstring Wide(const std::string& utf8) {
    std::wstring wide(utf8.size(), L'\0');
    wide.resize(static_cast<std::size_t>(
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                              static_cast<int>(wide.size()))));
    return wide;
}

// A served root of its own in the temp folder, written through Win32 so the fixture does not
// depend on the code under test. Paths handed to File::Open are UTF-8, as the file service
// hands them over: the root, "\.", then the request path with backslashes.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
        // One UTF-16 unit takes at most three bytes in UTF-8.
        char narrow[MAX_PATH * 3] = {};
        ::WideCharToMultiByte(CP_UTF8, 0, temp, -1, narrow, sizeof narrow, nullptr, nullptr);
        // GetTempPathW ends its answer with a backslash, so the name follows directly. The process
        // id and the test's name keep runs and tests out of each other's folders.
        folder_ = std::string(narrow) + "portico-files-" + std::to_string(::GetCurrentProcessId()) +
                  "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(::CreateDirectoryW(Wide(folder_).c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(Wide(folder_ + "\\docs").c_str(), nullptr));
        Plant("index.html", "<!doctype html><h1>home</h1>");
        Plant("docs\\index.html", "docs");
        Plant("caf\xC3\xA9 \xE6\x97\xA5.txt", "unicode name");
    }

    // Files go first, then docs, then the root, because RemoveDirectoryW takes only empty folders.
    // Results are ignored: a test may have deleted a planted file itself, and this also runs after
    // a SetUp that stopped halfway.
    void TearDown() override {
        for (const std::string& name : planted_) {
            ::DeleteFileW(Wide(folder_ + "\\" + name).c_str());
        }
        ::RemoveDirectoryW(Wide(folder_ + "\\docs").c_str());
        ::RemoveDirectoryW(Wide(folder_).c_str());
    }

    // Parent folders must exist already. A name is recorded only once its file has been created,
    // so TearDown tries to delete nothing else.
    void Plant(const std::string& name, const std::string& content) {
        const HANDLE file = ::CreateFileW(Wide(folder_ + "\\" + name).c_str(), GENERIC_WRITE, 0,
                                          nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        ::CloseHandle(file);
        planted_.push_back(name);
    }

    // The request path must be empty or begin with a separator: "\index.html" gives the root
    // followed by "\.\index.html", while a bare name would fuse with the dot.
    std::string Served(const std::string& requestPath) const {
        return folder_ + "\\." + requestPath;
    }

    std::string folder_;
    std::vector<std::string> planted_;
};

TEST_F(FilesTest, OpensFilesAndFoldersAndReportsTheirFacts) {
    Result<File> file = File::Open(Served("\\index.html"));
    ASSERT_TRUE(file) << file.Error().message();
    EXPECT_TRUE(file->IsOpen());
    const Result<FileInfo> info = file->Info();
    ASSERT_TRUE(info);
    // The doctype takes 15 bytes, the opening tag 4, the word 4 and the closing tag 5.
    EXPECT_EQ(info->size, 28);
    EXPECT_FALSE(info->isDirectory);

    // The index name is joined with "/", which Win32 takes as a separator.
    Result<File> index = File::Open(Served("\\docs") + "/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->Info()->size, 4);

    for (const std::string& folder : {Served(""), Served("\\docs")}) {
        SCOPED_TRACE(folder);
        Result<File> directory = File::Open(folder);
        ASSERT_TRUE(directory);
        ASSERT_TRUE(directory->Info());
        EXPECT_TRUE(directory->Info()->isDirectory);
    }
}

TEST_F(FilesTest, ModificationTimeKeepsTheFileSystemsFullResolution) {
    // Opened before the time is changed, so Info has to report the file as it is when asked, not
    // as it was at the open.
    Result<File> file = File::Open(Served("\\index.html"));
    ASSERT_TRUE(file);
    // 2021-03-04 05:06:07.1234567 UTC, in 100-nanosecond ticks since 1601.
    const std::uint64_t ticks = 132593079671234567ull;
    // The sharing flags must allow for the access that the File above already holds, or this
    // second open would fail.
    const HANDLE writer =
        ::CreateFileW(Wide(folder_ + "\\index.html").c_str(), FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(writer, nullptr, nullptr, &time));
    ::CloseHandle(writer);

    const Result<FileInfo> info = file->Info();
    ASSERT_TRUE(info);
    // Less the 116444736000000000 ticks between 1601 and 1970, the value set leaves
    // 16148343671234567 ticks, which times 100 is the count expected here. The cast keeps the
    // comparison in nanoseconds whatever the clock's own tick.
    const auto sinceEpoch = info->modified.time_since_epoch();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count(),
              1614834367123456700ll);
}

TEST_F(FilesTest, PositionedReadsAreIndependentOfEachOther) {
    Result<File> file = File::Open(Served("\\index.html"));
    ASSERT_TRUE(file);
    std::array<char, 5> first{};
    std::array<char, 4> second{};
    // The later part is read first: a read that moved a shared position would spoil the one after
    // it.
    ASSERT_EQ(*file->ReadAt(15, first), 5u);
    ASSERT_EQ(*file->ReadAt(0, second), 4u);
    EXPECT_EQ(std::string(first.data(), 5), "<h1>h");
    EXPECT_EQ(std::string(second.data(), 4), "<!do");

    std::array<char, 64> rest{};
    // Only 28 - 20 = 8 bytes remain, so a large buffer gets a short count. At the end or beyond it
    // the count is 0 and not an error.
    EXPECT_EQ(*file->ReadAt(20, rest), 8u);
    EXPECT_EQ(std::string(rest.data(), 8), "ome</h1>");
    EXPECT_EQ(*file->ReadAt(28, rest), 0u);
    EXPECT_EQ(*file->ReadAt(1000, rest), 0u);
}

TEST_F(FilesTest, OpenFilesCanBeRewrittenButNotDeleted) {
    const std::wstring path = Wide(folder_ + "\\index.html");
    Result<File> file = File::Open(Served("\\index.html"));
    ASSERT_TRUE(file);

    // This open succeeds only if the File shares writing. The writer is closed again before the
    // deletion, which leaves the File as the one handle of this test that can block it.
    const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    ::CloseHandle(writer);
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // A false result from Close means no error. The deletion that follows shows that the handle is
    // really gone.
    EXPECT_FALSE(file->Close());
    EXPECT_FALSE(file->IsOpen());
    EXPECT_TRUE(::DeleteFileW(path.c_str()));
}

TEST_F(FilesTest, MovingHandsTheHandleOver) {
    Result<File> opened = File::Open(Served("\\index.html"));
    ASSERT_TRUE(opened);
    File moved = std::move(*opened);
    // The Result still holds a File after the move, but one without a handle.
    EXPECT_FALSE(opened->IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    // A default File has no handle, so the assignment below tests taking one over into an empty
    // object.
    File assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.IsOpen());
    EXPECT_TRUE(assigned.IsOpen());
    EXPECT_EQ(assigned.Info()->size, 28);
}

// Every name here would open something under Win32's own rewriting (index.html with its dots
// or blanks stripped, its data stream, or a device) although no file of that spelling exists.
TEST_F(FilesTest, NamesAreTakenLiterally) {
    struct Row {
        const char* name;
        // A std::string, so that the row with a NUL byte keeps all 16 bytes. Cut at the NUL, it
        // would name the existing index.html.
        std::string requestPath;
        bool found;
    };
    // The two malformed rows guard the decoding: E9 followed by a blank is not valid UTF-8, and C0
    // AE would read as a dot in a lax decoder and so reach index.html.
    const Row rows[] = {
        {"plain", "\\index.html", true},
        {"UTF-8 name", "\\caf\xC3\xA9 \xE6\x97\xA5.txt", true},
        {"dot folder", "\\.\\index.html", true},
        {"trailing dot", "\\index.html.", false},
        {"trailing blank", "\\index.html ", false},
        {"folder with a trailing dot", "\\docs.\\index.html", false},
        {"data stream suffix", "\\index.html::$DATA", false},
        {"device NUL", "\\nul", false},
        {"device with extension", "\\con.html", false},
        {"serial port", "\\COM1", false},
        {"Latin-1 spelling of a UTF-8 name", "\\caf\xE9 \xE6\x97\xA5.txt", false},
        {"overlong encoding of a dot", "\\index\xC0\xAEhtml", false},
        {"NUL byte", std::string("\\index.html\0.txt", 16), false},
        {"missing", "\\absent.html", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result<File> file = File::Open(Served(row.requestPath));
        EXPECT_EQ(file.HasValue(), row.found);
    }
}

} // namespace
} // namespace portico::platform
