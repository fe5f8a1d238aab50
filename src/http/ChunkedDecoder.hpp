#pragma once
// Decodes a chunked body from the bytes it is fed, in whatever pieces they arrive: chunk-size
// lines (extensions skipped), chunk data into the request's body, the CR LF after each chunk, and
// the trailer section, whose lines join the request's headers. It never waits: the reader feeds
// it what is buffered and tells it when the stream ended or a read failed.

#include "http/HeadParser.hpp"
#include "http/HttpRequest.hpp"
#include "http/RequestFailure.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace portico::http {

class ChunkedDecoder {
  public:
    // The head must already be out of the way of the bytes fed (RelocateHead): the trailer
    // section is appended to the request's head copy.
    ChunkedDecoder(HttpRequest& request, std::int64_t maxBodyBytes);

    // Decodes from the front of `bytes`. Everything before the trailer section is consumed as it
    // is recognised, so chunk extensions of any length pass through a small buffer; the trailer
    // section is consumed only once it is whole, so a Partial result may leave its bytes, to be
    // fed again with more after them. A chunk whose announced size takes the body past
    // maxBodyBytes is refused at its size line, before any of its data. Not to be fed again
    // after Complete or Error.
    ParseResult Feed(std::span<char> bytes);

    // Inside a chunk's data, the part of the body that the rest of the chunk fills: a reader may
    // receive into it directly, then report with DataArrived, instead of feeding a copy. Empty
    // elsewhere.
    std::span<char> DataRoom();
    void DataArrived(std::size_t count);

    // The outcome when the stream ends (`readError` empty) or a read fails before the body is
    // complete. The stream may end instead of the trailer section: the body stands as read.
    RequestFailure Interrupted(std::error_code readError);

    // Waiting for a whole trailer section, which must therefore fit the caller's buffer.
    bool InTrailer() const {
        return stage_ == Stage::Trailer;
    }

  private:
    enum class Stage {
        SizeDigits,
        SizeExtension, // after the digits, up to the CR
        SizeLineFeed,  // after the CR
        Data,
        DataCr,
        DataLf,
        Trailer,
        Done,
    };

    ParseResult Fail(RequestFailure failure, std::size_t consumed);
    // The size line is whole: the next chunk, or the trailer section after the last.
    std::optional<RequestFailure> StartChunk();

    HttpRequest& request_;
    std::uint64_t limit_;
    Stage stage_ = Stage::SizeDigits;
    std::uint64_t size_ = 0; // the chunk size, while its digits arrive
    int digits_ = 0;
    std::uint64_t declared_ = 0; // the sum of the chunk sizes so far: the body's size
    std::uint64_t written_ = 0;  // the body bytes received so far
};

} // namespace portico::http
