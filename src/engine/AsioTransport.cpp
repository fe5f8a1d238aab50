/*
 * Carries one connection's bytes over a non-blocking socket, trying each read or write at once and
 * waiting only when the socket has nothing to give or no room. Receive reports would_block until
 * WaitReadable has run, and a Send that returns Pending must be followed by FinishSend, which
 * continues from the remainder Send stored. Ending the stream also changes how the destructor
 * closes the socket.
 */
#include "engine/AsioTransport.hpp"

#include "engine/Await.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>

#include <array>

namespace portico::engine {

AsioTransport::AsioTransport(asio::io_context& context, platform::ConnectionSocket socket,
                             bool requestArrivesWithIt)
    : context_(context), socket_(std::move(socket)), drained_(!requestArrivesWithIt) {}

AsioTransport::~AsioTransport() {
    // The posted handler owns the socket, so the close happens when the loop destroys it; a
    // stopped loop would not run it, so the member closes here instead.
    if (ended_ && !context_.stopped()) {
        asio::post(context_, [socket = std::move(socket_)] {});
    }
}

// Not coroutines: each hands back Asio's own operation, so a wait costs no frame of its own.
platform::Task<void> AsioTransport::WaitReadable() {
    // Without this reset, Receive would keep answering would_block and never read again.
    drained_ = false;
    // Clearing the flag makes a second wait in a row a real one, should the yield turn up no
    // bytes.
    if (std::exchange(sentSinceWait_, false)) {
        return asio::post(platform::kUseTask);
    }
    // Waiting for readiness needs no buffer; the read that follows is made on the spot.
    return socket_.Adopt().async_wait(asio::socket_base::wait_read,
                                      asio::redirect_error(platform::kUseTask, waitError_));
}

Received AsioTransport::Receive(std::span<char> into) {
    if (waitError_) {
        // Handed out once, then cleared, so a later Receive reads again.
        return {0, std::exchange(waitError_, {})};
    }
    if (drained_) {
        return {0, asio::error::would_block};
    }
    const platform::Received received = platform::ReadAvailable(socket_, into);
    drained_ = received.drained;
    return {received.count, received.error};
}

SendResult AsioTransport::Send(std::span<const char> bytes, bool last) {
    sentSinceWait_ = true;
    const asio::socket_base::message_flags flags =
        last ? platform::LastWriteFlags() : asio::socket_base::message_flags{};
    std::array buffers{asio::const_buffer(bytes.data(), bytes.size())};
    const std::error_code error = platform::SendAvailable(socket_, buffers, flags);
    // SendAvailable leaves the unsent tail in the buffer: 1000 bytes with 400 left means 600 sent.
    const std::size_t sent = bytes.size() - buffers[0].size();
    if (!error) {
        return {SendOutcome::Done, sent, {}};
    }
    if (error == asio::error::would_block) {
        // Only a view is kept, so the caller's bytes must stay unchanged until FinishSend
        // completes.
        unsent_ = bytes.subspan(sent);
        unsentFlags_ = flags;
        return {SendOutcome::Pending, sent, {}};
    }
    return {SendOutcome::Failed, sent, error};
}

platform::Task<std::error_code> AsioTransport::FinishSend() {
    for (;;) {
        auto [waitError] =
            co_await socket_.Adopt().async_wait(asio::socket_base::wait_write, kAwait);
        if (waitError) {
            co_return waitError;
        }
        std::array buffers{asio::const_buffer(unsent_.data(), unsent_.size())};
        const std::error_code error = platform::SendAvailable(socket_, buffers, unsentFlags_);
        unsent_ = unsent_.last(buffers[0].size());
        // Success ends the loop as well as failure; only a full socket waits again.
        if (error != asio::error::would_block) {
            co_return error;
        }
    }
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
