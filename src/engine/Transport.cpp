/*
 * Reads file bytes inline, without suspending, and sends them behind bytes already in memory,
 * suspending only when Send leaves the write pending.
 */
#include "engine/Transport.hpp"

namespace portico::engine {

platform::Task<FileSend> Transport::SendWithFile(std::span<const char> before,
                                                 std::span<char> fileBytes,
                                                 const platform::File& file, std::int64_t offset,
                                                 bool last) {
    const platform::Result<std::size_t> read = file.ReadAt(offset, fileBytes);
    if (!read) {
        co_return FileSend{0, read.Error()};
    }
    // A short read sends nothing, not even `before`; only the count tells: 300 of 500 bytes
    // returns 300 and no error.
    if (*read < fileBytes.size()) {
        co_return FileSend{*read, {}};
    }
    // One span covers both parts, so `fileBytes` must begin in memory exactly where `before` ends.
    const SendResult sent = Send({before.data(), before.size() + fileBytes.size()}, last);
    if (sent.outcome != SendOutcome::Pending) {
        co_return FileSend{*read, sent.error};
    }
    const std::error_code error = co_await FinishSend();
    co_return FileSend{*read, error};
}

platform::Task<platform::Result<std::size_t>>
Transport::ReadFile(const platform::File& file, std::int64_t offset, std::span<char> into) {
    co_return file.ReadAt(offset, into);
}

} // namespace portico::engine
