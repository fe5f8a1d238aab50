#pragma once
// The transport over Asio's event loop: epoll on Linux, I/O completion ports on Windows. What
// Linux offers beyond Asio (accepting non-blocking in one call, holding a connection until its
// request arrives, sendfile, holding the last bytes for the segment that ends the stream) is
// used through platform/Sockets.hpp.

#include "engine/Transport.hpp"
#include "platform/Sockets.hpp"

#include <asio/io_context.hpp>

namespace portico::engine {

class AsioTransport final : public Transport {
  public:
    // `requestArrivesWithIt`: the listener hands the connection over once its first bytes have
    // arrived, so the first Receive is worth trying before any wait.
    AsioTransport(asio::io_context& context, platform::ConnectionSocket socket,
                  bool requestArrivesWithIt);
    // Closes the socket. After the stream was ended, the close waits one round of the event
    // loop, behind the other connections' work: the answer is already on its way.
    ~AsioTransport() override;
    AsioTransport(const AsioTransport&) = delete;
    AsioTransport& operator=(const AsioTransport&) = delete;

    // After a send, the client cannot have answered yet: the first wait only lets the other
    // connections' work go first, and the Receive that follows usually finds the next request
    // without a readiness report or a round through the event loop for the read.
    platform::Task<void> WaitReadable() override;
    Received Receive(std::span<char> into) override;
    SendResult Send(std::span<const char> bytes, bool last) override;
    // Waits for room as often as it takes.
    platform::Task<std::error_code> FinishSend() override;
    platform::Task<std::error_code> SendFile(std::span<const char> head, const platform::File& file,
                                             std::int64_t count) override;
    void EndStream() override;

  private:
    asio::io_context& context_;
    platform::ConnectionSocket socket_;
    // The last read took everything queued (it filled less than it was given): another before
    // the next wait would find nothing.
    bool drained_;
    // What a pending send has still to send, and with which flags.
    std::span<const char> unsent_;
    asio::socket_base::message_flags unsentFlags_{};
    // Bytes went out since the last wait.
    bool sentSinceWait_ = false;
    bool ended_ = false;
    // Why the last wait for bytes failed, for the Receive that follows it.
    std::error_code waitError_;
};

} // namespace portico::engine
