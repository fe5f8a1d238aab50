#include "platform/DescriptorShortage.hpp"
#include "platform/Environment.hpp"
#include "platform/Files.hpp"
#include "platform/Sockets.hpp"
#include "support/SocketPair.hpp"
#include "support/TcpInfo.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace portico::platform {
namespace {

int IntegerOption(int handle, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(handle, level, name, &value, &size), 0);
    return value;
}

// The file service takes a probe's "no such file" as a 404 without opening, and its other
// errors as the open's would be taken: each must say what the open would.
TEST(PosixPlatformTest, ProbeSaysWhatAnOpenWouldFind) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("portico-probe-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder / "docs");
    std::ofstream(folder / "page.html") << "page";
    const std::string root = folder.string() + "/.";
    enum class Found { Something, Nothing, Error };
    const struct {
        std::string path;
        Found expected;
    } cases[] = {
        {"/page.html", Found::Something},
        {"/docs", Found::Something},
        {"", Found::Something},
        {"/missing.js", Found::Nothing},
        {"/missing/page.html", Found::Nothing},
        {"/page.html/inside", Found::Error},
        {std::string("/page.html\0.txt", 15), Found::Error},
    };
    const auto found = [](std::error_code error) {
        return !error                                          ? Found::Something
               : error == std::errc::no_such_file_or_directory ? Found::Nothing
                                                               : Found::Error;
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        const std::string path = root + row.path;
        EXPECT_EQ(found(File::Probe(path)), row.expected);
        const Result<File> opened = File::Open(path);
        EXPECT_EQ(found(opened ? std::error_code() : opened.Error()), row.expected);
    }
    std::filesystem::remove_all(folder);
}

// accept4 hands over a descriptor that is already non-blocking and closed on exec, and Asio
// must treat it as such: a read finding nothing returns at once, and the socket still serves
// reads and writes after its readiness waits.
TEST(PosixPlatformTest, AcceptConnectionWaitsThenHandsOverANonBlockingSocket) {
    asio::io_context context;
    Result<asio::ip::tcp::acceptor> listener = OpenListener(context, "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.Error().message();
    std::optional<std::pair<std::error_code, ConnectionSocket>> result;
    const auto acceptInto = [&]() -> platform::Task<void> {
        result.emplace(co_await AcceptConnection(*listener, context));
    };
    asio::co_spawn(context, acceptInto(), asio::detached);
    // Runs everything that can run without waiting, the accept's first attempt included.
    context.poll();
    ASSERT_FALSE(result) << "no client yet: the accept must wait";

    asio::ip::tcp::socket client(context);
    client.connect(listener->local_endpoint());
    context.restart();
    while (!result && context.run_one() != 0) {
    }
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->first) << result->first.message();
    ConnectionSocket& accepted = result->second;
    const int handle = accepted.NativeHandle();
    EXPECT_NE(::fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(handle, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(IntegerOption(handle, IPPROTO_TCP, TCP_NODELAY), 1);

    char byte = 0;
    const Received nothing = ReadAvailable(accepted, std::span(&byte, 1));
    EXPECT_EQ(nothing.error, asio::error::would_block);
    EXPECT_TRUE(nothing.drained);

    asio::write(client, asio::buffer("ping", 4));
    std::optional<std::error_code> waited;
    accepted.Adopt().async_wait(StreamSocket::wait_read, [&](std::error_code e) { waited = e; });
    context.restart();
    while (!waited && context.run_one() != 0) {
    }
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    char received[4] = {};
    EXPECT_EQ(ReadAvailable(accepted, received).count, 4u);
    EXPECT_EQ(std::string_view(received, 4), "ping");
    asio::write(accepted.Adopt(), asio::buffer("pong", 4));
    char answer[4] = {};
    asio::read(client, asio::buffer(answer));
    EXPECT_EQ(std::string_view(answer, 4), "pong");

    // Closing leaves nothing registered: the next connection can take the same descriptor.
    asio::ip::tcp::socket second(context);
    second.connect(listener->local_endpoint());
    accepted.Adopt().close();
    result.reset();
    asio::co_spawn(context, acceptInto(), asio::detached);
    context.restart();
    while (!result && context.run_one() != 0) {
    }
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->first);
    EXPECT_EQ(result->second.NativeHandle(), handle);
    asio::write(second, asio::buffer("x", 1));
    waited.reset();
    result->second.Adopt().async_wait(StreamSocket::wait_read,
                                      [&](std::error_code e) { waited = e; });
    context.restart();
    while (!waited && context.run_one() != 0) {
    }
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited) << "the reused descriptor is watched again";
}

// A connection served without ever waiting is never handed to the event loop; it still owns
// its descriptor, and closes it when it goes.
TEST(PosixPlatformTest, AConnectionNeverWaitedOnClosesItsDescriptor) {
    asio::io_context context;
    Result<asio::ip::tcp::acceptor> listener = OpenListener(context, "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.Error().message();
    asio::ip::tcp::socket client(context);
    client.connect(listener->local_endpoint());
    asio::write(client, asio::buffer("ping", 4));
    std::optional<std::pair<std::error_code, ConnectionSocket>> result;
    // Named, so that the coroutine's captures outlive the call that starts it.
    const auto acceptInto = [&]() -> platform::Task<void> {
        result.emplace(co_await AcceptConnection(*listener, context));
    };
    asio::co_spawn(context, acceptInto(), asio::detached);
    while (!result && context.run_one() != 0) {
    }
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->first) << result->first.message();
    const int handle = result->second.NativeHandle();
    pollfd readable{handle, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    char received[4] = {};
    EXPECT_EQ(ReadAvailable(result->second, received).count, 4U);
    std::array answer{asio::const_buffer("pong", 4)};
    EXPECT_FALSE(SendAvailable(result->second, answer, 0));

    result.reset();
    EXPECT_EQ(::fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    std::string bytes(5, '\0');
    std::error_code readError;
    bytes.resize(asio::read(client, asio::buffer(bytes), readError));
    EXPECT_EQ(bytes, "pong");
    EXPECT_EQ(readError, asio::error::eof);
}

// The options are set once on the listener; a connection must get them without a system call
// of its own.
TEST(PosixPlatformTest, AcceptedSocketsInheritTheListenersOptions) {
    asio::io_context context;
    Result<asio::ip::tcp::acceptor> listener = OpenListener(context, "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.Error().message();
    // New connections are handed over with their first bytes, so one read finds the request.
    EXPECT_TRUE(AcceptsWithFirstBytes(*listener));
    asio::ip::tcp::socket client(context);
    client.connect(listener->local_endpoint());
    asio::write(client, asio::buffer(std::string_view("G")));
    StreamSocket accepted = listener->accept(context);
    const int handle = accepted.native_handle();

    struct Row {
        const char* name;
        int level;
        int option;
        int expected;
    };
    const Row rows[] = {
        {"Nagle off", IPPROTO_TCP, TCP_NODELAY, 1},
        {"keep-alive on", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"first probe after 15 s idle", IPPROTO_TCP, TCP_KEEPIDLE, 15},
        {"probes 15 s apart", IPPROTO_TCP, TCP_KEEPINTVL, 15},
        {"9 probes", IPPROTO_TCP, TCP_KEEPCNT, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IntegerOption(handle, row.level, row.option), row.expected);
    }
}

// Reads from the accepted side once bytes are there.
Received ReadWhenArrived(ConnectionSocket& socket, std::string& bytes) {
    pollfd readable{socket.NativeHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 5000), 1) << "nothing arrived";
    const Received received = ReadAvailable(socket, bytes);
    EXPECT_FALSE(received.error) << received.error.message();
    bytes.resize(received.count);
    return received;
}

// A socket counts as drained when a read took every byte queued. The stream's end behind
// the bytes is left to the read that follows, which Asio completes at once when the end is
// already there (ConnectionServiceTest and HostileClientsTest end streams at every byte).
TEST(PosixPlatformTest, ReadAvailableSaysTheSocketDrainedOnlyWhenNoByteIsLeft) {
    struct Row {
        const char* name;
        std::size_t room;
        bool clientEnds;
        bool emptied;
    };
    const Row rows[] = {
        {"everything read", 16, false, true},
        {"more than the room held", 2, false, false},
        {"the stream's end behind the bytes", 16, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::SocketPair pair;
        asio::write(pair.client, asio::buffer("GET", 3));
        if (row.clientEnds) {
            pair.client.shutdown(asio::socket_base::shutdown_send);
            pollfd ended{pair.server.NativeHandle(), POLLRDHUP, 0};
            ASSERT_EQ(::poll(&ended, 1, 5000), 1) << "the end never arrived";
        }
        std::string bytes(row.room, '\0');
        EXPECT_EQ(ReadWhenArrived(pair.server, bytes).drained, row.emptied);
        EXPECT_EQ(bytes, std::string("GET").substr(0, row.room));
    }
}

// A large file's answer must not cost a packet for its head alone: with Nagle off, a head
// written by itself leaves at once and the file's bytes follow in another segment.
TEST(PosixPlatformTest, HeadLeavesInTheSameSegmentAsTheFile) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("portico-head-with-file-" + std::to_string(std::random_device{}()));
    std::string content(20000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    std::ofstream(path, std::ios::binary) << content;
    Result<File> file = File::Open(path.string());
    ASSERT_TRUE(file);

    testing::SocketPair pair;
    asio::io_context& context = pair.context;
    asio::ip::tcp::socket& client = pair.client;
    ConnectionSocket& server = pair.server;

    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
    std::optional<std::error_code> result;
    asio::co_spawn(
        context,
        [](ConnectionSocket& socket, std::string_view prefix, const File& source,
           std::optional<std::error_code>& out) -> platform::Task<void> {
            out = co_await SendFileContent(socket, prefix, source, 0, 20000);
        }(server, head, *file, result),
        asio::detached);
    context.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result) << result->message();

    std::string received(head.size() + content.size(), '\0');
    asio::read(client, asio::buffer(received));
    EXPECT_EQ(received, head + content);

    testing::ExtendedTcpInfo info;
    ASSERT_TRUE(testing::ReadTcpInfo(client.native_handle(), info))
        << "the kernel reports no data segment count";
    EXPECT_EQ(info.dataSegmentsIn, 1U) << "head and file arrived in separate segments";

    file->Close();
    std::filesystem::remove(path);
}

// A file larger than the send buffer goes on as the client makes room, byte for byte, and one
// that ends before the count must end the transfer with an error after the bytes it still has.
TEST(PosixPlatformTest, AFileLargerThanTheSendBufferGoesOnAsTheClientMakesRoom) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("portico-large-" + std::to_string(std::random_device{}()));
    std::string content(4 * 1024 * 1024 + 11, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    std::ofstream(path, std::ios::binary) << content;
    Result<File> file = File::Open(path.string());
    ASSERT_TRUE(file);

    const auto whole = static_cast<std::int64_t>(content.size());
    const auto eof = asio::error::make_error_code(asio::error::eof);
    // A head of 169 bytes, as a typical answer's, puts the file's steps off the file's own
    // boundaries.
    const std::string head = "HTTP/1.1 200 OK\r\n" + std::string(148, 'h') + "\r\n\r\n";
    constexpr std::size_t kShrunkSize = 2 * 1024 * 1024 + 5;
    struct Row {
        const char* name;
        std::string_view head;
        std::int64_t count;
        // Once the client holds this many bytes the file is cut to kShrunkSize; 0: never.
        std::size_t shrinkAfter;
        std::error_code expected;
    };
    // The file shrinks in the last row, so that the rows before it see it whole.
    const Row rows[] = {
        {"the whole file", {}, whole, 0, {}},
        {"a part that still fills the send buffer", {}, 250000, 0, {}},
        {"a count past the file's end", {}, whole + 300000, 0, eof},
        {"a head before the whole file", head, whole, 0, {}},
        {"a file that shrinks while it is sent", head, whole, 300000, eof},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Small buffers on both sides make sendfile stop short whatever the machine's defaults.
        testing::SocketPair pair({.clientReceiveBuffer = 32 * 1024, .serverSendBuffer = 64 * 1024});
        asio::io_context& context = pair.context;
        asio::ip::tcp::socket& client = pair.client;
        ConnectionSocket& server = pair.server;
        client.non_blocking(true);

        std::optional<std::error_code> result;
        asio::co_spawn(
            context,
            [](ConnectionSocket& socket, std::string_view head, const File& source,
               std::int64_t count, std::optional<std::error_code>& out) -> platform::Task<void> {
                out = co_await SendFileContent(socket, head, source, 0, count);
            }(server, row.head, *file, row.count, result),
            asio::detached);
        // Between the server's turns the client takes what has arrived, so the server's waits
        // for room are seen from here.
        int turnsWaiting = 0;
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!result.has_value() && std::chrono::steady_clock::now() < deadline) {
            context.poll();
            if (result.has_value()) {
                break;
            }
            ++turnsWaiting;
            char buffer[65536];
            std::error_code readError;
            const std::size_t n = client.read_some(asio::buffer(buffer), readError);
            ASSERT_TRUE(!readError || readError == asio::error::would_block) << readError.message();
            received.append(buffer, n);
            if (row.shrinkAfter > 0 && received.size() >= row.shrinkAfter &&
                std::filesystem::file_size(path) != kShrunkSize) {
                // The send buffers hold far less than the bytes still to come before the cut.
                std::filesystem::resize_file(path, kShrunkSize);
            }
        }
        ASSERT_TRUE(result.has_value()) << "the transfer did not finish";
        EXPECT_EQ(*result, row.expected) << result->message();
        EXPECT_GT(turnsWaiting, 1) << "the send buffer never filled";
        server.Adopt().close();
        client.non_blocking(false);
        std::error_code readError;
        while (!readError) {
            char buffer[65536];
            received.append(buffer, client.read_some(asio::buffer(buffer), readError));
        }
        EXPECT_EQ(readError, asio::error::eof);
        std::size_t expectedBytes = std::min(content.size(), static_cast<std::size_t>(row.count));
        if (row.shrinkAfter > 0) {
            expectedBytes = kShrunkSize;
        }
        EXPECT_TRUE(received == std::string(row.head) + content.substr(0, expectedBytes))
            << received.size() << " bytes received";
    }

    file->Close();
    std::filesystem::remove(path);
}

// Under `taskset -c 0` the machine may have many processors, but threads beyond one would only
// take turns on that one.
// Out of descriptors for real: the open's error is a shortage, and the open tried again after a
// lender closed one of the process's descriptors succeeds.
TEST(PosixPlatformTest, AnOpenOutOfDescriptorsSucceedsOnceALenderClosesOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Hoard {
        rlimit saved;
        std::vector<int> descriptors;
        ~Hoard() {
            for (const int descriptor : descriptors) {
                ::close(descriptor);
            }
            ::setrlimit(RLIMIT_NOFILE, &saved);
        }
    } hoard{saved, {}};
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(probe) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int descriptor; (descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        hoard.descriptors.push_back(descriptor);
    }
    ASSERT_EQ(errno, EMFILE);

    const auto failed = File::Open("/dev/null");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsDescriptorShortage(failed.Error())) << failed.Error().message();
    EXPECT_FALSE(RetryOnDescriptorShortage([] { return File::Open("/dev/null"); }))
        << "nobody lends anything";

    int asked = 0;
    DescriptorLender lender([&hoard, &asked] {
        ++asked;
        ::close(hoard.descriptors.back());
        hoard.descriptors.pop_back();
        return std::size_t{1};
    });
    const auto opened = RetryOnDescriptorShortage([] { return File::Open("/dev/null"); });
    EXPECT_TRUE(opened) << opened.Error().message();
    EXPECT_EQ(asked, 1);
}

// Linux gives out the lowest free number, so a descriptor numbered within the headroom of the
// limit means the process has at most that many left.
TEST(PosixPlatformTest, NearTheLimitMeansNumberedWithinTheHeadroomOfIt) {
    const auto limit = OpenFileLimit();
    if (!limit) {
        GTEST_SKIP() << "no open-file limit";
    }
    const auto at = [](std::size_t number) {
        return NearDescriptorLimit(static_cast<std::intptr_t>(number));
    };
    EXPECT_FALSE(at(3));
    EXPECT_FALSE(at(*limit - kDescriptorHeadroom - 1));
    EXPECT_TRUE(at(*limit - kDescriptorHeadroom));
    EXPECT_TRUE(at(*limit - 1));
}

TEST(PosixPlatformTest, ProcessorCountFollowsTheAffinityMask) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&original));
    EXPECT_EQ(UsableProcessorCount(), allowed);

    int first = 0;
    while (!CPU_ISSET(first, &original)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned narrowed = UsableProcessorCount();
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(narrowed, 1U);
}

} // namespace
} // namespace portico::platform
