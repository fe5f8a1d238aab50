#include "engine/SocketWrite.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace portico::engine {
namespace {

using asio::ip::tcp;

// A connected loopback pair whose accepted side is non-blocking, as the service's sockets are.
platform::ConnectionSocket AcceptFrom(asio::io_context& context, tcp::socket& client) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    platform::StreamSocket server(context);
    acceptor.accept(server);
    server.non_blocking(true);
    return platform::ConnectionSocket(std::move(server));
}

struct SocketPair {
    asio::io_context context;
    tcp::socket client{context};
    platform::ConnectionSocket server = AcceptFrom(context, client);
};

std::string Block(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

TEST(SocketWriteTest, WhatFitsIsWrittenAtOnce) {
    SocketPair pair;
    std::array buffers{asio::const_buffer("hello", 5), asio::const_buffer(" there", 6)};
    const WriteResult result = WriteAvailable(pair.server, buffers);
    EXPECT_EQ(result.outcome, WriteOutcome::Done);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(asio::buffer_size(buffers), 0U);
    std::string received(11, '\0');
    asio::read(pair.client, asio::buffer(received));
    EXPECT_EQ(received, "hello there");
}

// A reader that takes nothing fills the send buffer: the attempt stops short and says so, having
// advanced past what went, and the wait for room writes the rest in order once the reader
// catches up.
TEST(SocketWriteTest, FullSendBufferWaitsForRoomAndTheRestFollowsInOrder) {
    SocketPair pair;
    const std::string block = Block(1 << 20);
    std::size_t whole = 0;
    std::array<asio::const_buffer, 1> rest{};
    std::optional<WriteResult> stopped;
    // Far more than any send buffer and receive window take together.
    for (int i = 0; i < 256 && !stopped; ++i) {
        rest = {asio::buffer(block)};
        const WriteResult result = WriteAvailable(pair.server, rest);
        if (result.outcome == WriteOutcome::Done) {
            ++whole;
        } else {
            stopped = result;
        }
    }
    ASSERT_TRUE(stopped) << "the send buffer never filled";
    ASSERT_EQ(stopped->outcome, WriteOutcome::WaitingForRoom);
    EXPECT_FALSE(stopped->error);
    ASSERT_GT(rest[0].size(), 0U);
    EXPECT_EQ(static_cast<const char*>(rest[0].data()) + rest[0].size(),
              block.data() + block.size());

    std::optional<std::error_code> finished;
    asio::co_spawn(pair.context, WriteRemaining(pair.server, rest),
                   [&](std::exception_ptr, std::error_code error) { finished = error; });
    std::string received((whole + 1) * block.size(), '\0');
    std::thread reader([&] { asio::read(pair.client, asio::buffer(received)); });
    pair.context.run();
    reader.join();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
    for (std::size_t i = 0; i <= whole; ++i) {
        ASSERT_TRUE(received.compare(i * block.size(), block.size(), block) == 0)
            << "block " << i << " of " << whole + 1 << " differs";
    }
}

TEST(SocketWriteTest, WriteToAResetConnectionFails) {
    SocketPair pair;
    pair.client.set_option(asio::socket_base::linger(true, 0));
    pair.client.close();
    // The reset has arrived once the socket reports it.
    pair.server.Waitable().wait(tcp::socket::wait_read);
    std::array buffers{asio::const_buffer("hello", 5)};
    const WriteResult result = WriteAvailable(pair.server, buffers);
    EXPECT_EQ(result.outcome, WriteOutcome::Failed);
    EXPECT_TRUE(result.error);
}

} // namespace
} // namespace portico::engine
