/*
 * Runs a state machine over a chunked body, keeping its stage, counters and partial chunk size
 * between calls so that input may break at any byte. Feed takes the size line byte by byte,
 * StartChunk checks the size and grows the body, and data is then copied in bulk or received
 * straight into DataRoom. Both data paths report through DataArrived, which moves on to the
 * closing CR LF. A zero-size chunk leads to the trailer section, and then the decoder is done.
 */
#include "http/ChunkedDecoder.hpp"

#include "http/Ascii.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace portico::http {
namespace {

// Fifteen digits reach 2^60, far beyond any body limit, and cannot overflow when added up.
constexpr int kMaxHexDigits = 15;

} // namespace

// Keeps a reference, so the request must outlive the decoder. A negative limit counts as 0, which
// refuses any chunk that has data.
ChunkedDecoder::ChunkedDecoder(HttpRequest& request, std::int64_t maxBodyBytes)
    : request_(request),
      limit_(static_cast<std::uint64_t>(std::max<std::int64_t>(maxBodyBytes, 0))) {}

ParseResult ChunkedDecoder::Feed(std::span<char> bytes) {
    std::size_t used = 0;
    for (;;) {
        // Handled ahead of the byte-wise stages because the section is parsed as a whole, and its
        // bytes stay unconsumed while it is partial.
        if (stage_ == Stage::Trailer) {
            // Counted before parsing, so that KeepTrailerSection can tell the trailer's headers
            // from those of the head.
            const std::size_t firstTrailer = request_.headers.size();
            ParseResult trailer = ParseTrailerSection(bytes.subspan(used), request_);
            if (trailer.status == ParseStatus::Partial) {
                return {ParseStatus::Partial, used, {}};
            }
            if (trailer.status == ParseStatus::Error) {
                return Fail(std::move(trailer.failure), used);
            }
            KeepTrailerSection(request_, {bytes.data() + used, trailer.consumed}, firstTrailer);
            stage_ = Stage::Done;
            return {ParseStatus::Complete, used + trailer.consumed, {}};
        }
        if (stage_ == Stage::Done) {
            return {ParseStatus::Complete, used, {}};
        }
        if (used == bytes.size()) {
            return {ParseStatus::Partial, used, {}};
        }
        const char c = bytes[used];
        switch (stage_) {
        case Stage::SizeDigits:
            if (const int digit = HexValue(c); digit >= 0) {
                // Leading zeros count too: a sixteenth digit is refused whatever the value.
                if (digits_ == kMaxHexDigits) {
                    return Fail(Malformed(FailureReason::TooLargeHexNumber), used);
                }
                // "1a" builds up as 1, then 1 * 16 + 10 = 26.
                size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
                ++digits_;
                ++used;
                break;
            }
            if (digits_ == 0) {
                return Fail(Malformed(FailureReason::EmptyHexNumber), used);
            }
            // The byte is not consumed. In "5\r\n" the CR ends the digits here and is looked at
            // again as the extension's end.
            stage_ = Stage::SizeExtension; // this byte is the extension's first
            break;
        case Stage::SizeExtension:
            if (c == '\r') {
                stage_ = Stage::SizeLineFeed;
            }
            ++used;
            break;
        case Stage::SizeLineFeed:
            if (c != '\n') {
                return Fail(Malformed(FailureReason::ChunkSizeEndUnexpected,
                                      {FailureArg::Byte(c), FailureArg::Byte('\n')}),
                            used);
            }
            ++used;
            if (std::optional<RequestFailure> failure = StartChunk()) {
                return Fail(std::move(*failure), used);
            }
            break;
        case Stage::Data: {
            // The minimum is taken in 64 bits before narrowing, and stops at the chunk's end so
            // that the CR LF is not copied into the body.
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(declared_ - written_, bytes.size() - used));
            std::memcpy(request_.body.data() + written_, bytes.data() + used, count);
            used += count;
            DataArrived(count);
            break;
        }
        case Stage::DataCr:
        case Stage::DataLf:
            // A wrong first byte fails without waiting for the second.
            if (c != (stage_ == Stage::DataCr ? '\r' : '\n')) {
                return Fail(Malformed(FailureReason::MissingChunkCrlf), used);
            }
            ++used;
            stage_ = stage_ == Stage::DataCr ? Stage::DataLf : Stage::SizeDigits;
            break;
        case Stage::Trailer:
        case Stage::Done:
            break; // handled before a byte is looked at
        }
    }
}

std::span<char> ChunkedDecoder::DataRoom() {
    if (stage_ != Stage::Data) {
        return {};
    }
    // The span is valid only until StartChunk next resizes the body.
    return {request_.body.data() + written_, static_cast<std::size_t>(declared_ - written_)};
}

// `count` must not exceed the size of DataRoom: the chunk's end is recognised only when the two
// totals are equal.
void ChunkedDecoder::DataArrived(std::size_t count) {
    written_ += count;
    if (written_ == declared_) {
        stage_ = Stage::DataCr;
    }
}

RequestFailure ChunkedDecoder::Interrupted(std::error_code readError) {
    const bool ended = !readError;
    // Inside the size line the cause is wrapped in a text that says what was being looked for.
    const FailureKind sizeLineKind = ended ? FailureKind::Malformed : FailureKind::Socket;
    const auto cause = [&] {
        return ended ? FailureText(FailureReason::Eof) : readError.message();
    };
    switch (stage_) {
    case Stage::SizeDigits:
        // Without a digit no size line has begun, so the plain cause is reported. From the first
        // digit on, the failure is worded like one in the extension.
        if (digits_ == 0) {
            return ended ? Malformed(FailureReason::UnexpectedEof) : SocketFailure(readError);
        }
        [[fallthrough]];
    case Stage::SizeExtension:
        return {sizeLineKind,
                FailureText(FailureReason::ChunkSizeEndNotFound, {FailureArg::Text(cause())}),
                readError};
    case Stage::SizeLineFeed:
        return {sizeLineKind,
                FailureText(FailureReason::ChunkSizeEndUnreadable,
                            {FailureArg::Byte('\n'), FailureArg::Text(cause())}),
                readError};
    case Stage::Data:
    case Stage::DataCr:
    case Stage::DataLf:
        return ended ? Malformed(FailureReason::UnexpectedEof) : SocketFailure(readError);
    case Stage::Trailer:
        if (ended) {
            // The empty failure returned here tells of a body accepted without its trailer
            // section.
            stage_ = Stage::Done;
            return {};
        }
        return SocketFailure(readError);
    case Stage::Done:
        break;
    }
    return {};
}

ParseResult ChunkedDecoder::Fail(RequestFailure failure, std::size_t consumed) {
    stage_ = Stage::Done;
    return {ParseStatus::Error, consumed, std::move(failure)};
}

std::optional<RequestFailure> ChunkedDecoder::StartChunk() {
    // Size and digit count start afresh for the next size line.
    const std::uint64_t size = std::exchange(size_, 0);
    digits_ = 0;
    // The sum cannot wrap: the size is below 2^60 and the declared total never exceeds the limit,
    // itself below 2^63. With a limit of 10, chunks of 6 and 4 pass, while 6 and 5 make 11 and are
    // refused.
    if (declared_ + size > limit_) {
        return RequestFailure{FailureKind::BodyTooLarge, {}, {}};
    }
    if (size == 0) {
        if (declared_ == 0) {
            request_.contentLength = 0;
        }
        stage_ = Stage::Trailer;
        return std::nullopt;
    }
    declared_ += size;
    // Grown to the full total before any data arrives, since both data paths write into existing
    // bytes at written_.
    request_.body.resize(static_cast<std::size_t>(declared_));
    stage_ = Stage::Data;
    return std::nullopt;
}

} // namespace portico::http
