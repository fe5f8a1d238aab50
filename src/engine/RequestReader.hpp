#pragma once
// Reads one request's head and body from a connection's input buffer, waiting for more bytes
// through a RequestSource: the one place that waits, around the head parser and the chunked
// decoder, which decide what the bytes mean. Nothing beyond what the head announces is consumed,
// so pipelined bytes stay buffered.

#include "http/HeadParser.hpp"
#include "http/HttpRequest.hpp"
#include "http/InputBuffer.hpp"
#include "http/RequestFailure.hpp"
#include "http/ServiceSettings.hpp"
#include "platform/Task.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace portico::engine {

// Where the reader gets bytes from: the connection, or scripted chunks in tests.
class RequestSource {
  public:
    virtual ~RequestSource() = default;
    // Reads at least one byte, waiting for it; 0 bytes with asio::error::eof when the peer
    // ended the stream.
    virtual platform::Task<std::pair<std::error_code, std::size_t>>
    ReadSome(std::span<char> into) = 0;
};

// Parses the request line and header lines from what is already buffered: the outcome when
// the buffer decides it (a complete head, a malformed one, or one that cannot fit), nothing
// when more bytes must come first. Costs no suspension, so the usual request, which arrives
// whole, is read without one.
// `scan` carries how far a partial head was scanned from one call to the next, so each byte of
// a head that arrives in pieces is scanned once.
std::optional<http::RequestFailure>
TakeBufferedHead(http::InputBuffer& input, http::HttpRequest& request, http::HeadScan& scan);
// What a head still incomplete comes to when the stream ends (`readError` empty) or reading
// fails: nothing to answer when only line ends had arrived, else the failure to answer.
http::RequestFailure HeadInterrupted(http::InputBuffer& input, http::HttpRequest& request,
                                     std::error_code readError);
// Waits for and parses the request line and header lines.
platform::Task<http::RequestFailure>
ReadRequestHead(RequestSource& source, http::InputBuffer& input, http::HttpRequest& request);

// Reads the body the head announced: Content-Length, chunked with trailers, multipart/form-data.
platform::Task<http::RequestFailure> ReadRequestBody(RequestSource& source,
                                                     http::InputBuffer& input,
                                                     http::HttpRequest& request,
                                                     const http::ServiceSettings& settings);

} // namespace portico::engine
