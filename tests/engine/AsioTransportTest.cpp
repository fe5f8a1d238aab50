#include "engine/AsioTransport.hpp"

#include "support/SocketPair.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace portico::engine {
namespace {

using asio::ip::tcp;

// The transport over the accepted side of a loopback pair, ready to read at once.
struct TransportPair {
    asio::io_context context;
    tcp::socket client{context};
    AsioTransport server{context, testing::ConnectLoopback(context, client), true};
};

std::string Block(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

TEST(AsioTransportTest, WhatFitsIsSentAtOnce) {
    TransportPair pair;
    const std::string_view bytes = "hello there";
    const SendResult result = pair.server.Send(bytes, false);
    EXPECT_EQ(result.outcome, SendOutcome::Done);
    EXPECT_EQ(result.sent, bytes.size());
    EXPECT_FALSE(result.error);
    std::string received(bytes.size(), '\0');
    asio::read(pair.client, asio::buffer(received));
    EXPECT_EQ(received, bytes);
}

// A reader that takes nothing fills the send buffer: the send stops short, says how much went
// and keeps the rest, which follows in order as the reader catches up.
TEST(AsioTransportTest, FullSendBufferWaitsForRoomAndTheRestFollowsInOrder) {
    TransportPair pair;
    const std::string block = Block(1 << 20);
    std::size_t whole = 0;
    std::span<const char> rest;
    std::optional<SendResult> stopped;
    // Far more than any send buffer and receive window take together.
    for (int i = 0; i < 256 && !stopped; ++i) {
        rest = block;
        const SendResult result = pair.server.Send(rest, false);
        if (result.outcome == SendOutcome::Done) {
            ++whole;
        } else {
            stopped = result;
            rest = rest.subspan(result.sent);
        }
    }
    ASSERT_TRUE(stopped) << "the send buffer never filled";
    ASSERT_EQ(stopped->outcome, SendOutcome::Pending);
    EXPECT_FALSE(stopped->error);
    ASSERT_GT(rest.size(), 0U);

    std::optional<std::error_code> finished;
    // The transport holds on to the rest, untouched, and sends it as room comes.
    asio::co_spawn(pair.context, pair.server.FinishSend(),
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

TEST(AsioTransportTest, SendToAResetConnectionFails) {
    TransportPair pair;
    pair.client.set_option(asio::socket_base::linger(true, 0));
    pair.client.close();
    // The reset has arrived once the socket reports it.
    asio::co_spawn(pair.context, pair.server.WaitReadable(), asio::detached);
    pair.context.run();
    const SendResult result = pair.server.Send(std::string_view("hello"), false);
    EXPECT_EQ(result.outcome, SendOutcome::Failed);
    EXPECT_TRUE(result.error);
}

// A receive that finds nothing says so without waiting; once the wait reports bytes, the next
// receive takes them, and after the peer ends the stream a receive says so.
TEST(AsioTransportTest, ReceiveTakesWhatArrivedAndTellsNothingFromTheEnd) {
    TransportPair pair;
    std::array<char, 16> into{};
    EXPECT_EQ(pair.server.Receive(into).error, asio::error::would_block);
    asio::write(pair.client, asio::buffer(std::string_view("ping")));
    asio::co_spawn(pair.context, pair.server.WaitReadable(), asio::detached);
    pair.context.run();
    const Received ping = pair.server.Receive(into);
    ASSERT_FALSE(ping.error);
    EXPECT_EQ(std::string_view(into.data(), ping.count), "ping");
    pair.client.shutdown(tcp::socket::shutdown_send);
    pair.context.restart();
    asio::co_spawn(pair.context, pair.server.WaitReadable(), asio::detached);
    pair.context.run();
    const Received end = pair.server.Receive(into);
    EXPECT_EQ(end.count, 0U);
    EXPECT_EQ(end.error, asio::error::eof);
}

} // namespace
} // namespace portico::engine
