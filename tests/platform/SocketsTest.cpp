/*
 * Exercises listeners, accepted sockets, the sorting of accept errors and the sending of file
 * ranges, with real sockets except for the error table. The file tests share a fixture that writes
 * a patterned file. Its Send runs the coroutine on the test's thread while a second thread reads
 * the client side. The order there matters: the result is taken first, then the server side is
 * closed, and only then is the reader joined, because the close is what ends its loop.
 */
#include "platform/Sockets.hpp"

#include "platform/SocketTuning.hpp"
#include "support/SocketPair.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <windows.h>

namespace portico::platform {
namespace {

TEST(SocketsTest, ASecondListenerOnTheSamePortIsRefused) {
    asio::io_context context;
    // Port 0 lets the system pick a free port, which is read back below for the second attempt.
    Result<asio::ip::tcp::acceptor> first = OpenListener(context, "127.0.0.1", 0);
    ASSERT_TRUE(first) << first.Error().message();
    const std::uint16_t port = first->local_endpoint().port();
    ASSERT_NE(port, 0);

    // The first listener is still open here. Windows can let a socket with SO_REUSEADDR bind a
    // port already in use, so this checks that the clash is reported instead.
    Result<asio::ip::tcp::acceptor> second = OpenListener(context, "127.0.0.1", port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.Error(), asio::error::address_in_use);

    // An empty address means all IPv4 interfaces, while text that is no address gives a failed
    // result.
    Result<asio::ip::tcp::acceptor> wildcard = OpenListener(context, "", 0);
    ASSERT_TRUE(wildcard);
    EXPECT_EQ(wildcard->local_endpoint().address(), asio::ip::address_v4::any());
    EXPECT_FALSE(OpenListener(context, "not-an-address", 0));
}

TEST(SocketsTest, AcceptedSocketsHaveNagleOffAndKeepAliveOn) {
    asio::io_context context;
    Result<asio::ip::tcp::acceptor> listener = OpenListener(context, "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    asio::ip::tcp::socket client(context);
    client.connect(listener->local_endpoint());
    // The system completes the handshake from the listen queue, so connecting first and accepting
    // afterwards works on one thread.
    StreamSocket accepted = listener->accept(context);

    ConfigureAcceptedSocket(accepted);

    // The options are read back from the socket itself, so the test sees what took effect there.
    asio::ip::tcp::no_delay noDelay;
    asio::socket_base::keep_alive keepAlive;
    accepted.get_option(noDelay);
    accepted.get_option(keepAlive);
    EXPECT_TRUE(noDelay.value());
    EXPECT_TRUE(keepAlive.value());
}

TEST(SocketsTest, AcceptFailuresAreSortedByWhatTheLoopShouldDo) {
    struct Row {
        const char* name;
        int code;
        AcceptFailure expected;
    };
    const Row rows[] = {
        {"out of sockets", WSAEMFILE, AcceptFailure::RetryLater},
        {"out of handles, as Wine reports it", ERROR_TOO_MANY_OPEN_FILES,
         AcceptFailure::RetryLater},
        {"out of buffers", WSAENOBUFS, AcceptFailure::RetryLater},
        {"out of memory", ERROR_NOT_ENOUGH_MEMORY, AcceptFailure::RetryLater},
        {"out of system resources", ERROR_NO_SYSTEM_RESOURCES, AcceptFailure::RetryLater},
        {"peer reset", WSAECONNRESET, AcceptFailure::SkipPeer},
        {"peer aborted", WSAECONNABORTED, AcceptFailure::SkipPeer},
        {"network name deleted", ERROR_NETNAME_DELETED, AcceptFailure::SkipPeer},
        {"reset before acceptance, as Wine reports it", ERROR_UNEXP_NET_ERR,
         AcceptFailure::SkipPeer},
        {"listener closed", ERROR_OPERATION_ABORTED, AcceptFailure::ListenerGone},
        {"not a socket", WSAENOTSOCK, AcceptFailure::ListenerGone},
        {"network down", WSAENETDOWN, AcceptFailure::Fatal},
        {"invalid argument", WSAEINVAL, AcceptFailure::Fatal},
    };
    // Asio's operations report in its own system category; std::system_category() carries the
    // same numbers.
    const std::error_category* categories[] = {&asio::error::get_system_category(),
                                               &std::system_category()};
    // Each of the 13 codes is tried in both categories. Error codes are equal only if their
    // categories are too, so comparing with Asio's constants alone could miss the same number in
    // std::system_category().
    for (const Row& row : rows) {
        for (const std::error_category* category : categories) {
            SCOPED_TRACE(std::string(row.name) + " in " + category->name());
            EXPECT_EQ(ClassifyAcceptFailure(std::error_code(row.code, *category)), row.expected);
        }
    }
    EXPECT_EQ(ClassifyAcceptFailure(asio::error::operation_aborted), AcceptFailure::ListenerGone);
    // This code belongs to the generic category, whose numbers are not Windows codes, and it must
    // still end up as Fatal.
    EXPECT_EQ(ClassifyAcceptFailure(std::make_error_code(std::errc::io_error)),
              AcceptFailure::Fatal);
}

// A file larger than one chunk, sent from an offset: the client must receive exactly the bytes
// of that range, and a range that runs past the file's end must fail after what exists.
class SendFileContentTest : public ::testing::Test {
  protected:
    // That is 614407 bytes. The odd 7 keeps the size from being a multiple of a power-of-two
    // block, so the last piece is a short one.
    static constexpr std::size_t kFileBytes = 600 * 1024 + 7;

    void SetUp() override {
        wchar_t temp[MAX_PATH] = {};
        ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
        path_ = std::wstring(temp) + L"portico-send-" + std::to_wstring(::GetCurrentProcessId()) +
                L".bin";
        content_.resize(kFileBytes);
        for (std::size_t i = 0; i < content_.size(); ++i) {
            // The first term repeats every 256 bytes and the second shifts it by one every 251, so
            // misplaced blocks show: byte 0 is 0, byte 256 is 1 and byte 65536 is 5.
            content_[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        }
        const HANDLE file =
            ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ::WriteFile(file, content_.data(), static_cast<DWORD>(content_.size()), &written, nullptr);
        ::CloseHandle(file);
        // Three bytes per UTF-16 unit are always enough, and the string is then cut to the length
        // written.
        std::string narrow(path_.size() * 3, '\0');
        narrow.resize(static_cast<std::size_t>(::WideCharToMultiByte(
            CP_UTF8, 0, path_.data(), static_cast<int>(path_.size()), narrow.data(),
            static_cast<int>(narrow.size()), nullptr, nullptr)));
        narrowPath_ = narrow;
    }

    void TearDown() override {
        ::DeleteFileW(path_.c_str());
    }

    // Sends [offset, offset + count) to a loopback client; returns the send result and what the
    // client received until the server side closed.
    std::pair<std::error_code, std::string> Send(std::int64_t offset, std::int64_t count,
                                                 std::string_view head = {}) {
        // The file and the socket pair live until this method returns, after the coroutine has
        // ended, so the coroutine can use them by reference.
        Result<File> file = File::Open(narrowPath_);
        EXPECT_TRUE(file);
        testing::SocketPair pair;
        asio::io_context& context = pair.context;
        asio::ip::tcp::socket& client = pair.client;
        ConnectionSocket& server = pair.server;

        // This only queues the coroutine. Nothing is sent until the context runs below.
        std::future<std::error_code> sent = asio::co_spawn(
            context, SendFileContent(server, head, *file, offset, count), asio::use_future);
        std::string received;
        // The client must be drained while the server sends. Otherwise a large transfer could fill
        // the socket buffers and wait forever, as run() occupies this thread.
        std::thread reader([&client, &received] {
            std::error_code error;
            char buffer[65536];
            for (;;) {
                const std::size_t n = client.read_some(asio::buffer(buffer), error);
                // The end of the stream arrives as an error too, so this is also the normal way
                // out.
                if (error) {
                    return;
                }
                received.append(buffer, n);
            }
        });
        // The unfinished coroutine counts as work, so run() returns only after it has ended and
        // get() does not block.
        context.run();
        const std::error_code result = sent.get();
        // Closing gives the client its end of stream. The join must follow it, and it also makes
        // the received bytes safe to read on this thread.
        server.Adopt().close();
        reader.join();
        return {result, received};
    }

    std::wstring path_;
    std::string narrowPath_;
    std::string content_;
};

TEST_F(SendFileContentTest, SendsExactlyTheRequestedRange) {
    const auto [error, received] = Send(5, static_cast<std::int64_t>(kFileBytes) - 5);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(received.size(), kFileBytes - 5);
    EXPECT_TRUE(received == content_.substr(5));
}

TEST_F(SendFileContentTest, AFileShorterThanTheCountFailsAfterItsBytes) {
    // Asks for 614507 bytes of a file with 614407: all of them arrive, then the missing 100 become
    // an end-of-file error.
    const auto [error, received] = Send(0, static_cast<std::int64_t>(kFileBytes) + 100);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_EQ(received.size(), kFileBytes);
    EXPECT_TRUE(received == content_);

    // A file that no longer holds even the first byte still lets the head go before the
    // failure, so the client sees the answer begin and the connection end.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // The offset equals the file size, so there is not one byte to read.
    const auto [pastEndError, onlyHead] = Send(static_cast<std::int64_t>(kFileBytes), 100, head);
    EXPECT_EQ(pastEndError, asio::error::eof);
    EXPECT_EQ(onlyHead, head);
}

TEST_F(SendFileContentTest, HeadGoesOutBeforeTheFile) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const auto [error, received] = Send(0, static_cast<std::int64_t>(kFileBytes), head);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(received == head + content_);
    // With a count of zero the head alone is a complete transfer, not an end-of-file error as
    // above.
    const auto [emptyError, onlyHead] = Send(0, 0, head);
    EXPECT_FALSE(emptyError);
    EXPECT_EQ(onlyHead, head);
}

TEST_F(SendFileContentTest, ZeroBytesSendsNothing) {
    // With neither head nor bytes the send succeeds, and the client sees only the close.
    const auto [error, received] = Send(0, 0);
    EXPECT_FALSE(error);
    EXPECT_TRUE(received.empty());
}

} // namespace
} // namespace portico::platform
