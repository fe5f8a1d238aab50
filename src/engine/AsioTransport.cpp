#include "engine/AsioTransport.hpp"

#include "engine/Await.hpp"

#include <asio/post.hpp>

#include <array>

namespace portico::engine {

AsioTransport::AsioTransport(asio::io_context& context, platform::ConnectionSocket socket,
                             bool requestArrivesWithIt)
    : context_(context), socket_(std::move(socket)), drained_(!requestArrivesWithIt) {}

AsioTransport::~AsioTransport() {
    if (ended_ && !context_.stopped()) {
        asio::post(context_, [socket = std::move(socket_)] {});
    }
}

platform::Task<std::error_code> AsioTransport::WaitReadable() {
    if (std::exchange(sentSinceWait_, false)) {
        co_await asio::post(context_, platform::kUseTask);
        drained_ = false;
        co_return std::error_code{};
    }
    // Waiting for readiness needs no buffer; the read that follows is made on the spot.
    auto [error] = co_await socket_.Adopt().async_wait(asio::socket_base::wait_read, kAwait);
    drained_ = false;
    co_return error;
}

Received AsioTransport::Receive(std::span<char> into) {
    if (drained_) {
        return {0, asio::error::would_block};
    }
    const platform::Received received = platform::ReadAvailable(socket_, into);
    drained_ = received.drained;
    return {received.count, received.error};
}

SendResult AsioTransport::Send(std::span<const char> bytes, bool last) {
    sentSinceWait_ = true;
    std::array buffers{asio::const_buffer(bytes.data(), bytes.size())};
    const std::error_code error = platform::SendAvailable(
        socket_, buffers, last ? platform::LastWriteFlags() : asio::socket_base::message_flags{});
    const std::size_t sent = bytes.size() - buffers[0].size();
    if (!error) {
        return {SendOutcome::Done, sent, {}};
    }
    if (error == asio::error::would_block) {
        return {SendOutcome::WaitingForRoom, sent, {}};
    }
    return {SendOutcome::Failed, sent, error};
}

platform::Task<std::error_code> AsioTransport::WaitWritable() {
    auto [error] = co_await socket_.Adopt().async_wait(asio::socket_base::wait_write, kAwait);
    co_return error;
}

platform::Task<std::error_code> AsioTransport::SendFile(std::span<const char> head,
                                                        const platform::File& file,
                                                        std::int64_t count) {
    sentSinceWait_ = true;
    return platform::SendFileContent(socket_, head, file, 0, count);
}

void AsioTransport::EndStream() {
    ended_ = true;
    platform::EndSending(socket_);
}

} // namespace portico::engine
