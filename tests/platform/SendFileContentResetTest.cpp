#include "platform/Sockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace portico::platform {
namespace {

// A transfer to a connection that can no longer be written (the client reset it after the head
// went out, or it was shut down) must cost the sender an error, never the process: on Linux,
// sendfile to such a socket raises SIGPIPE.
TEST(SendFileContentResetTest, UnwritableConnectionIsAnErrorNotTheProcessEnd) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("portico-unwritable-" + std::to_string(std::random_device{}()) + ".bin");
    std::ofstream(path, std::ios::binary) << std::string(20000, 'x');
    Result<File> file = File::Open(path.string());
    ASSERT_TRUE(file);

    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    StreamSocket socket = acceptor.accept(context);
    // As AcceptConnection hands sockets over: sendfile must never wait.
    socket.non_blocking(true);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    ConnectionSocket server(std::move(socket));

    std::optional<std::error_code> result;
    asio::co_spawn(
        context,
        [](ConnectionSocket& socket, const File& source,
           std::optional<std::error_code>& out) -> platform::Task<void> {
            out = co_await SendFileContent(socket, {}, source, 0, 20000);
        }(server, *file, result),
        asio::detached);
    context.run_for(std::chrono::seconds(10));

    ASSERT_TRUE(result.has_value()) << "the transfer neither finished nor failed";
    EXPECT_TRUE(*result) << "an unwritable connection must fail the transfer";
    file->Close();
    std::filesystem::remove(path);
}

} // namespace
} // namespace portico::platform
