#include "files/FileReader.hpp"

#include "platform/DescriptorShortage.hpp"

#include <algorithm>
#include <utility>

namespace portico::files {

platform::Result<std::unique_ptr<FileReader>> FileReader::Create(OpenFileCache& cache,
                                                                 CachedFile& record) {
    if (record.size <= http::kLargestBufferedStream) {
        return std::unique_ptr<FileReader>(new FileReader(cache, record, platform::File()));
    }
    platform::File own = cache.TakeSpare(record);
    if (!own.IsOpen()) {
        // The record's own file, not whatever its path names now: a file renamed over or
        // deleted while cached is still answered from the file that was recorded.
        auto opened =
            platform::RetryOnDescriptorShortage([&record] { return record.file.Duplicate(); });
        if (!opened) {
            cache.GiveBack(record);
            return opened.Error();
        }
        own = std::move(*opened);
        cache.CountReaderHandle(own);
    }
    return std::unique_ptr<FileReader>(new FileReader(cache, record, std::move(own)));
}

FileReader::FileReader(OpenFileCache& cache, CachedFile& record, platform::File own)
    : cache_(cache), record_(record), own_(std::move(own)) {}

FileReader::~FileReader() {
    Close();
}

platform::Result<std::size_t> FileReader::ReadAt(std::int64_t offset, std::span<char> into) {
    if (closed_ || offset >= record_.size) {
        return std::size_t{0};
    }
    // A file that grew since it was opened is still sent in its recorded size.
    const auto left = static_cast<std::uint64_t>(record_.size - offset);
    into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left)));
    const platform::File& source = own_.IsOpen() ? own_ : record_.file;
    return source.ReadAt(offset, into);
}

const platform::File* FileReader::TransmitSource() const {
    // A small file's reads share the record's handle: every read names its offset.
    return own_.IsOpen() ? &own_ : &record_.file;
}

void FileReader::Close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (own_.IsOpen()) {
        // Every read and transmission names its offset, so the handle's position means nothing
        // and is not set back: that would cost a system call per large answer.
        cache_.GiveBack(record_, std::move(own_));
    } else {
        cache_.GiveBack(record_);
    }
}

} // namespace portico::files
