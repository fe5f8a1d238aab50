#pragma once
// Reads one request's head and body from a connection's input buffer, waiting for more bytes
// through a RequestSource: the one place that waits, around the head parser and the chunked
// decoder, which decide what the bytes mean. Nothing beyond what the head announces is consumed,
// so pipelined bytes stay buffered.

#include "platform/Task.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "http/HttpRequest.hpp"
#include "http/InputBuffer.hpp"
#include "http/RequestFailure.hpp"
#include "http/ServiceSettings.hpp"

namespace portico::engine {

using namespace http;

// Where the reader gets bytes from: the connection's socket, or scripted chunks in tests.
class RequestSource {
  public:
    virtual ~RequestSource() = default;
    // Reads at least one byte; 0 bytes with asio::error::eof when the peer ended the stream.
    virtual platform::Task<std::pair<std::error_code, std::size_t>>
    ReadSome(std::span<char> into) = 0;
    // Answers still waiting in the output buffer must go out before the reader waits for the
    // client, or a pipelining client and the service would wait for each other.
    virtual bool HasPendingOutput() const = 0;
    virtual platform::Task<std::error_code> FlushPendingOutput() = 0;
};

// Parses the request line and header lines from what is already buffered: the outcome when
// the buffer decides it (a complete head, a malformed one, or one that cannot fit), nothing
// when more bytes must come first. Costs no suspension, so the usual request, which arrives
// whole, is read without one.
std::optional<RequestFailure> TakeBufferedHead(InputBuffer& input, HttpRequest& request);
// Waits for and parses the request line and header lines.
platform::Task<RequestFailure> ReadRequestHead(RequestSource& source, InputBuffer& input,
                                               HttpRequest& request);

// Reads the body the head announced: Content-Length, chunked with trailers, multipart/form-data.
platform::Task<RequestFailure> ReadRequestBody(RequestSource& source, InputBuffer& input,
                                               HttpRequest& request,
                                               const ServiceSettings& settings);

} // namespace portico::engine
