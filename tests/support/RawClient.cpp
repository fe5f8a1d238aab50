/*
 * Turns asynchronous socket reads into blocking ones with a time limit and cuts the received bytes
 * into answers. ReadSome appends to pending_, and the public reads take from its front, so the
 * bytes of a pipelined answer wait there for the next call. ParseAnswer decides when pending_
 * holds a complete answer; until then ReadAnswerBytes keeps reading.
 */
#include "support/RawClient.hpp"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <stdexcept>

namespace portico::testing {

std::optional<std::string> ParsedAnswer::Field(std::string_view name) const {
    std::size_t start = 0;
    while (start < head.size()) {
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line(head.data() + start, end - start);
        const auto colon = line.find(": ");
        if (colon != std::string_view::npos && line.substr(0, colon) == name) {
            return std::string(line.substr(colon + 2));
        }
        start = end + 2;
    }
    return std::nullopt;
}

std::optional<ParsedAnswer> ParseAnswer(std::string_view bytes, bool headOnly) {
    const auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return std::nullopt;
    }
    ParsedAnswer answer;
    const auto statusEnd = bytes.find("\r\n");
    answer.statusLine = std::string(bytes.substr(0, statusEnd));
    if (statusEnd < headEnd) {
        // The length reaches two bytes past headEnd to keep the last line's CR LF, which Field
        // relies on to find where a line ends. With "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", statusEnd
        // is 15 and headEnd 21, so head is the 6 bytes from 17.
        answer.head = std::string(bytes.substr(statusEnd + 2, headEnd - statusEnd));
    }
    std::size_t length = 0;
    if (const auto field = answer.Field("Content-Length"); field && !headOnly) {
        length = std::stoull(*field);
    }
    if (bytes.size() < headEnd + 4 + length) {
        return std::nullopt;
    }
    answer.body = std::string(bytes.substr(headEnd + 4, length));
    return answer;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds patience)
    : socket_(context_), patience_(patience) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port});
}

RawClient::~RawClient() {
    std::error_code ignored;
    socket_.close(ignored);
}

void RawClient::Send(std::string_view bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

void RawClient::ShutdownSend() {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send);
}

std::size_t RawClient::ReadSome() {
    if (closed_) {
        return 0;
    }
    char chunk[65536];
    std::error_code error;
    std::size_t received = 0;
    bool done = false;
    socket_.async_read_some(asio::buffer(chunk), [&](std::error_code e, std::size_t n) {
        error = e;
        received = n;
        done = true;
    });
    // A context whose run ended for lack of work stays stopped; without the restart the next
    // run_for would return at once.
    context_.restart();
    context_.run_for(patience_);
    if (!done) {
        // The handler writes to locals by reference, so it must finish, here with a cancellation
        // error, before the throw unwinds them.
        socket_.cancel();
        context_.restart();
        context_.run();
        throw std::runtime_error("the service sent nothing within the test's patience");
    }
    // A reset counts as closed just as end of stream does; later calls return 0 without touching
    // the socket.
    if (error) {
        closed_ = true;
        return 0;
    }
    pending_.append(chunk, received);
    return received;
}

std::string RawClient::ReadUntilClosed() {
    while (ReadSome() > 0) {
    }
    return std::exchange(pending_, {});
}

std::string RawClient::ReadExactly(std::size_t count) {
    while (pending_.size() < count && ReadSome() > 0) {
    }
    std::string result = pending_.substr(0, count);
    pending_.erase(0, result.size());
    return result;
}

std::optional<ParsedAnswer> RawClient::ReadAnswer(bool headOnly) {
    const std::string bytes = ReadAnswerBytes(headOnly);
    if (bytes.empty()) {
        return std::nullopt;
    }
    return ParseAnswer(bytes, headOnly);
}

std::string RawClient::ReadAnswerBytes(bool headOnly) {
    for (;;) {
        if (const auto answer = ParseAnswer(pending_, headOnly)) {
            // For a headOnly answer the body is empty, so the cut falls right after the empty
            // line.
            const std::size_t size = pending_.find("\r\n\r\n") + 4 + answer->body.size();
            std::string bytes = pending_.substr(0, size);
            pending_.erase(0, size);
            return bytes;
        }
        // The bytes of an incomplete answer stay in pending_.
        if (ReadSome() == 0) {
            return {};
        }
    }
}

bool RawClient::WaitForClose() {
    while (ReadSome() > 0) {
    }
    return closed_;
}

} // namespace portico::testing
