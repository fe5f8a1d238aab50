/*
 * Checks how a reader delivers a cached file's bytes and what it hands back when it ends. A record
 * is inserted into the cache with one claim, FileReader::Create takes that claim over, and Close
 * or destruction returns it. Files up to the buffered limit are read through the record's own
 * handle; larger ones get a separate handle, which is kept as a spare on the record for the next
 * reader. The tests follow the claim count, the spares and, where the system can list them, the
 * open descriptors.
 */
#include "files/FileReader.hpp"

#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace portico::files {
namespace {

using namespace std::chrono_literals;

struct ReaderFixture {
    testing::TempFolder folder;
    // Declared after the folder, so the cache and its open handles go before the folder does.
    // There is no sweeper thread, and the clock is left empty because no test here moves time.
    OpenFileCache cache{OpenFileCache::Options{10s, {}, false}};

    // A claimed record of the file as it is now, as ServeFile would hold it.
    CachedFile* Record(const std::string& name, const std::string& content) {
        folder.Write(name, content);
        const std::string path = (folder.Path() / name).string();
        auto file = platform::File::Open(path);
        EXPECT_TRUE(file);
        auto record = std::make_unique<CachedFile>();
        record->file = std::move(*file);
        // The size is fixed at this moment; a later change to the file does not reach the record.
        record->size = static_cast<std::int64_t>(content.size());
        record->created = cache.Now();
        // Insert returns the record with one claim already taken, which is the claim a reader then
        // gives back.
        return cache.Insert("/" + name, std::move(record));
    }
};

// Reads with the bytes collected so far as the offset until a read returns zero, which marks the
// end. A failed read is reported and ends the loop with what was collected, so it cannot spin.
std::string ReadAll(FileReader& reader, std::size_t chunk = 1000) {
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        const auto count = reader.ReadAt(static_cast<std::int64_t>(out.size()), buffer);
        EXPECT_TRUE(count);
        if (!count || *count == 0) {
            return out;
        }
        out.append(buffer, 0, *count);
    }
}

TEST(FileReaderTest, SmallFileReadsFromTheSharedHandle) {
    ReaderFixture fixture;
    // Exactly the limit, which still counts as small; the tests for large files start one byte
    // above it.
    const std::string content(http::kLargestBufferedStream, 's');
    CachedFile* record = fixture.Record("small.bin", content);
    const auto before = testing::OpenDescriptorCount();
    auto reader = FileReader::Create(fixture.cache, *record);
    ASSERT_TRUE(reader);
    // Read directly, it is read through the record's handle too.
    ASSERT_NE((*reader)->TransmitSource(), nullptr);
    EXPECT_EQ((*reader)->TransmitSource()->Native(), record->file.Native());
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before) << "no handle of its own";
    }
    EXPECT_EQ(ReadAll(**reader, 3000), content);
    (*reader)->Close();
    // The only claim came from the insertion, so closing the reader brings the count to zero.
    EXPECT_EQ(record->readers, 0);
    // Another request's claim, which a second close must leave alone.
    ASSERT_EQ(fixture.cache.Lookup("/small.bin"), record);
    (*reader)->Close();
    EXPECT_EQ(record->readers, 1) << "a second close gives nothing back";
    fixture.cache.GiveBack(*record);
}

TEST(FileReaderTest, NeverDeliversMoreThanTheRecordedSize) {
    ReaderFixture fixture;
    CachedFile* record = fixture.Record("grown.txt", "12345");
    // The handle in the record now sees ten bytes, but five were recorded. Sending more would
    // break the length already announced to the client.
    fixture.folder.Write("grown.txt", "1234567890"); // rewritten in place, now longer
    auto reader = FileReader::Create(fixture.cache, *record);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadAll(**reader), "12345");
}

TEST(FileReaderTest, LargeFileGetsItsOwnHandleAndKeepsItAsASpare) {
    ReaderFixture fixture;
    std::string content;
    // A run of counted numbers instead of one repeated letter, so a read from a wrong offset
    // changes the result. The loop stops at the first length above the limit.
    for (int i = 0; content.size() <= static_cast<std::size_t>(http::kLargestBufferedStream); ++i) {
        content += std::to_string(i) + ',';
    }
    CachedFile* record = fixture.Record("large.txt", content);
    const auto before = testing::OpenDescriptorCount();

    auto first = FileReader::Create(fixture.cache, *record);
    ASSERT_TRUE(first);
    const platform::File* source = (*first)->TransmitSource();
    ASSERT_NE(source, nullptr);
    EXPECT_NE(source->Native(), record->file.Native());
    EXPECT_EQ(ReadAll(**first), content);
    if (before) {
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before + 1);
    }
    (*first)->Close();
    // Closing keeps the handle with the record instead of closing it, while the claim itself is
    // given back.
    EXPECT_EQ(record->spares.size(), 1U);
    EXPECT_EQ(record->readers, 0);

    // The next reader takes the spare instead of opening again.
    ASSERT_EQ(fixture.cache.Lookup("/large.txt"), record);
    auto second = FileReader::Create(fixture.cache, *record);
    ASSERT_TRUE(second);
    EXPECT_TRUE(record->spares.empty());
    if (before) {
        // Still one more than before: the second reader uses the spare, so nothing new was opened.
        EXPECT_EQ(*testing::OpenDescriptorCount(), *before + 1);
    }
    EXPECT_EQ(ReadAll(**second, 4096), content);
    second->reset(); // destruction closes like Close
    EXPECT_EQ(record->spares.size(), 1U);
    EXPECT_EQ(record->readers, 0);
}

// A reader without a spare handle takes one to the recorded file, not to whatever the path
// names now: a file replaced or deleted while cached is still read whole, as it was recorded.
TEST(FileReaderTest, LargeFileReplacedOrDeletedIsStillReadAsRecorded) {
    const std::string content(http::kLargestBufferedStream + 1, 'o');
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "renamed over" : "deleted");
        ReaderFixture fixture;
        CachedFile* record = fixture.Record("page.bin", content);
        const auto path = fixture.folder.Path() / "page.bin";
        std::error_code change;
        if (replace) {
            fixture.folder.Write("new.bin", "new");
            std::filesystem::rename(fixture.folder.Path() / "new.bin", path, change);
        } else {
            std::filesystem::remove(path, change);
        }
        // Some systems refuse to rename over or delete a file that is open, and then there is
        // nothing to test.
        if (change) {
            GTEST_SKIP() << "this system keeps an open file's name: " << change.message();
        }
        auto reader = FileReader::Create(fixture.cache, *record);
        ASSERT_TRUE(reader);
        // Compared inside EXPECT_TRUE so that a failure does not print both large strings.
        EXPECT_TRUE(ReadAll(**reader) == content);
    }
}

TEST(FileReaderTest, LargeFileWhoseHandleCannotBeDuplicatedGivesTheClaimBack) {
    ReaderFixture fixture;
    CachedFile* record =
        fixture.Record("gone.bin", std::string(http::kLargestBufferedStream + 1, 'g'));
    // With the record's handle closed there is nothing to duplicate, so Create has to fail.
    record->file.Close();
    const auto reader = FileReader::Create(fixture.cache, *record);
    EXPECT_FALSE(reader);
    // Create takes the claim over even when it fails, so a caller must not give it back a second
    // time.
    EXPECT_EQ(record->readers, 0);
}

} // namespace
} // namespace portico::files
