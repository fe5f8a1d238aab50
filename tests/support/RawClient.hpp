#pragma once
// A blocking loopback client for end-to-end tests: sends raw bytes, reads raw bytes, and splits
// answers by their Content-Length, so tests can assert every byte the service writes.

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::testing {

struct ParsedAnswer {
    std::string statusLine;
    std::string head; // every line after the status line, CR LF kept, empty line excluded
    std::string body;

    // The value of the first head line with this exact name, or nothing.
    std::optional<std::string> Field(std::string_view name) const;
};

class RawClient {
  public:
    // Connects to 127.0.0.1:port. Every read gives up after `patience` so a broken service
    // fails the test instead of hanging it.
    explicit RawClient(std::uint16_t port,
                       std::chrono::milliseconds patience = std::chrono::seconds(10));
    ~RawClient();

    void Send(std::string_view bytes);
    // Half-closes the sending side, as a client that has said everything.
    void ShutdownSend();

    // Everything until the service closes the connection (or patience runs out).
    std::string ReadUntilClosed();
    // Exactly `count` bytes, or fewer when the connection closes first.
    std::string ReadExactly(std::size_t count);
    // One answer: the head up to the empty line, then Content-Length bytes of body (none when
    // `headOnly`, as for HEAD, 304 or 1xx answers).
    std::optional<ParsedAnswer> ReadAnswer(bool headOnly = false);
    // The same answer as the bytes that carried it, to compare whole; empty when the
    // connection closed before it was complete.
    std::string ReadAnswerBytes(bool headOnly = false);
    // True when the service has closed the connection: a read returns end of stream.
    bool WaitForClose();

    asio::ip::tcp::socket& Socket() {
        return socket_;
    }

  private:
    std::size_t ReadSome();

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    std::chrono::milliseconds patience_;
    std::string pending_;
    bool closed_ = false;
};

// Parses one whole answer held in `bytes`; nothing when it is incomplete.
std::optional<ParsedAnswer> ParseAnswer(std::string_view bytes, bool headOnly = false);

} // namespace portico::testing
