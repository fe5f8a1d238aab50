#include "platform/ArrivalWatch.hpp"

#include "platform/Task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace portico::platform {
namespace {

// What a watched connection saw, kept outside it so the test can look after it is gone.
struct Record {
    int reports = 0;
    std::error_code error;
    bool destroyed = false;
    // Where a report hands the owner back to.
    std::unique_ptr<ArrivalOwner> returned;
};

class Owner final : public ArrivalOwner {
  public:
    Owner(ConnectionSocket socket, Record& record) : socket(std::move(socket)), record_(record) {}
    ~Owner() override {
        record_.destroyed = true;
    }
    void Arrived(std::unique_ptr<ArrivalOwner> self, std::error_code error) override {
        ++record_.reports;
        record_.error = error;
        record_.returned = std::move(self);
    }

    ConnectionSocket socket;

  private:
    Record& record_;
};

class ArrivalWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Result<asio::ip::tcp::acceptor> opened = OpenListener(context_, "127.0.0.1", 0);
        ASSERT_TRUE(opened) << opened.Error().message();
        listener_.emplace(std::move(*opened));
    }

    // A connected client and the server's side of it, as the accept loop hands it to the
    // thread that serves it (`serving`, the test's own event loop unless given).
    std::unique_ptr<Owner> Connect(asio::ip::tcp::socket& client, Record& record,
                                   asio::io_context* serving = nullptr) {
        client.connect(listener_->local_endpoint());
        std::optional<std::pair<std::error_code, ConnectionSocket>> accepted;
        const auto acceptInto = [&]() -> platform::Task<void> {
            accepted.emplace(
                co_await AcceptConnection(*listener_, serving != nullptr ? *serving : context_));
        };
        asio::co_spawn(context_, acceptInto(), asio::detached);
        while (!accepted && context_.run_one() != 0) {
        }
        context_.restart();
        EXPECT_TRUE(accepted && !accepted->first);
        return std::make_unique<Owner>(std::move(accepted->second), record);
    }

    // Runs the event loop until the owner is reported (or nothing is left to run).
    void RunUntilReported(const Record& record, int reports) {
        while (record.reports < reports && context_.run_one() != 0) {
        }
        context_.restart();
    }

    asio::io_context context_;
    std::optional<asio::ip::tcp::acceptor> listener_;
};

// Each wait is reported once, when bytes or the end of the stream arrive and not before, for a
// socket the event loop has never had as for one it already has.
TEST_F(ArrivalWatchTest, ReportsEachWaitOnceWhenBytesOrTheEndArrive) {
    for (const bool handedToAsio : {false, true}) {
        SCOPED_TRACE(handedToAsio ? "a socket Asio already has" : "a socket Asio never had");
        ArrivalWatch watch(context_);
        asio::ip::tcp::socket client(context_);
        Record record;
        std::unique_ptr<Owner> owner = Connect(client, record);
        if (handedToAsio) {
            owner->socket.Waitable();
        }
        Owner& watched = *owner;
        watch.Watch(watched.socket, std::move(owner));
        // Another connection stays watched throughout, so the watch keeps listening.
        asio::ip::tcp::socket quietClient(context_);
        Record quietRecord;
        std::unique_ptr<Owner> quiet = Connect(quietClient, quietRecord);
        Owner& quietWatched = *quiet;
        watch.Watch(quietWatched.socket, std::move(quiet));
        context_.poll();
        context_.restart();
        EXPECT_EQ(record.reports, 0) << "reported before the client sent anything";

        asio::write(client, asio::buffer("ping", 4));
        RunUntilReported(record, 1);
        ASSERT_EQ(record.reports, 1);
        EXPECT_FALSE(record.error) << record.error.message();
        ASSERT_EQ(record.returned.get(), &watched);
        // Unread bytes do not bring a second report: the owner is no longer the watch's.
        context_.poll();
        context_.restart();
        EXPECT_EQ(record.reports, 1) << "reported again without a new wait";
        char received[8] = {};
        const Received taken = ReadAvailable(watched.socket, received);
        EXPECT_EQ(std::string_view(received, taken.count), "ping");

        // Watched again with nothing new: quiet until the client ends the stream.
        watch.Watch(watched.socket, std::move(record.returned));
        context_.poll();
        context_.restart();
        EXPECT_EQ(record.reports, 1) << "a second report for the same bytes";
        client.close();
        RunUntilReported(record, 2);
        ASSERT_EQ(record.reports, 2);
        EXPECT_FALSE(record.error) << record.error.message();
        EXPECT_EQ(ReadAvailable(watched.socket, received).error, asio::error::eof);
        EXPECT_FALSE(record.destroyed);
        EXPECT_EQ(quietRecord.reports, 0);
    }
}

// A connection still waiting when the service ends is destroyed with the watch and the event
// loop, which closes its socket: its client sees the stream end.
TEST_F(ArrivalWatchTest, WhatIsStillWatchedGoesWithTheWatchAndTheEventLoop) {
    asio::ip::tcp::socket client(context_);
    Record record;
    {
        // Declared in the order a worker declares them: the watch goes first.
        asio::io_context serving;
        ArrivalWatch watch(serving);
        std::unique_ptr<Owner> owner = Connect(client, record, &serving);
        Owner& watched = *owner;
        watch.Watch(watched.socket, std::move(owner));
        serving.poll();
        EXPECT_FALSE(record.destroyed);
    }
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.reports, 0);
    char byte = 0;
    std::error_code error;
    client.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
}

} // namespace
} // namespace portico::platform
