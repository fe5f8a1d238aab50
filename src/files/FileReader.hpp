#pragma once
// Carries one cached file's content as a response body and holds the request's claim on the
// record until it is closed. Never delivers more than the size recorded at opening.

#include "files/CachedFile.hpp"
#include "files/OpenFileCache.hpp"
#include "http/BodyStream.hpp"

#include <memory>

namespace portico::files {

class FileReader final : public http::BodyStream {
  public:
    // Takes over the caller's claim on `record`. A small file is read from the record's shared
    // handle; a large one gets a handle of its own (a spare, or a new open). When that open
    // fails the claim is given back and the error returned.
    static platform::Result<std::unique_ptr<FileReader>> Create(OpenFileCache& cache,
                                                                CachedFile& record);

    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    platform::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) override;
    const platform::File* TransmitSource() const override;

    // Gives the claim back, once. A large reader keeps its handle as a spare for the next one.
    void Close() override;

  private:
    FileReader(OpenFileCache& cache, CachedFile& record, platform::File own);

    OpenFileCache& cache_;
    CachedFile& record_;
    platform::File own_; // open only for a large file
    bool closed_ = false;
};

} // namespace portico::files
