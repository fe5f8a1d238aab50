#include "engine/RequestReader.hpp"

#include "http/ChunkedDecoder.hpp"
#include "http/HeadParser.hpp"
#include "http/Multipart.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace portico::engine {

using namespace http;
namespace {

// One thing being read — a head, a body of known length, a chunked body — as the wait for bytes
// sees it. The wait lives in ReadUntilDecided alone; these decide what the bytes mean.
class Reading {
  public:
    virtual ~Reading() = default;
    // The outcome, once the bytes buffered decide it, consuming what was used; nothing while
    // more bytes must come.
    virtual std::optional<RequestFailure> TakeBuffered(InputBuffer& input) = 0;
    // Where the next bytes are received: the input buffer, unless a body can take them directly.
    virtual std::span<char> Room(InputBuffer& input) {
        return input.FreeSpace();
    }
    virtual void Received(InputBuffer& input, std::size_t count) {
        input.Commit(count);
    }
    // The outcome when the stream ended (`readError` empty) or reading failed first.
    virtual RequestFailure Interrupted(InputBuffer& input, std::error_code readError) = 0;
};

// Waits for bytes and hands them over until the reading is decided. The caller has already
// tried what is buffered, which is how the usual request is read without this frame.
platform::Task<RequestFailure> ReadUntilDecided(RequestSource& source, InputBuffer& input,
                                                Reading& reading) {
    for (;;) {
        const std::span<char> room = reading.Room(input);
        if (room.empty()) {
            // A reading that waits always leaves room; reading into none would pass for the end.
            co_return reading.Interrupted(input, make_error_code(asio::error::no_buffer_space));
        }
        const auto [error, received] = co_await source.ReadSome(room);
        if (received == 0) {
            co_return reading.Interrupted(input,
                                          error == asio::error::eof ? std::error_code{} : error);
        }
        reading.Received(input, received);
        if (std::optional<RequestFailure> outcome = reading.TakeBuffered(input)) {
            co_return std::move(*outcome);
        }
    }
}

bool OnlyLineEnds(std::span<const char> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == '\n'; });
}

class HeadReading final : public Reading {
  public:
    explicit HeadReading(HttpRequest& request) : request_(request) {}

    std::optional<RequestFailure> TakeBuffered(InputBuffer& input) override {
        return TakeBufferedHead(input, request_, scan_);
    }
    RequestFailure Interrupted(InputBuffer& input, std::error_code readError) override {
        return HeadInterrupted(input, request_, readError);
    }

  private:
    HttpRequest& request_;
    HeadScan scan_;
};

// Exactly the announced number of bytes: what is buffered is copied, the rest is received
// straight into the body, never more, so the bytes of a following request stay with the socket.
class LengthBodyReading final : public Reading {
  public:
    explicit LengthBodyReading(std::string& body) : body_(body) {}

    std::optional<RequestFailure> TakeBuffered(InputBuffer& input) override {
        const std::size_t count = std::min(input.Size(), body_.size() - have_);
        std::memcpy(body_.data() + have_, input.Bytes().data(), count);
        input.Consume(count);
        have_ += count;
        if (have_ < body_.size()) {
            return std::nullopt;
        }
        return NoFailure();
    }
    std::span<char> Room(InputBuffer&) override {
        return {body_.data() + have_, body_.size() - have_};
    }
    void Received(InputBuffer&, std::size_t count) override {
        have_ += count;
    }
    RequestFailure Interrupted(InputBuffer&, std::error_code readError) override {
        return readError ? SocketFailure(readError) : Malformed(FailureReason::UnexpectedEof);
    }

  private:
    std::string& body_;
    std::size_t have_ = 0;
};

class ChunkedBodyReading final : public Reading {
  public:
    ChunkedBodyReading(HttpRequest& request, std::int64_t maxBodyBytes)
        : decoder_(request, maxBodyBytes) {}

    std::optional<RequestFailure> TakeBuffered(InputBuffer& input) override {
        ParseResult step = decoder_.Feed(input.Bytes());
        input.Consume(step.consumed);
        switch (step.status) {
        case ParseStatus::Complete:
            return NoFailure();
        case ParseStatus::Error:
            return std::move(step.failure);
        case ParseStatus::Partial:
            break;
        }
        if (input.Full()) {
            // Only a trailer section is kept back whole, and this one cannot fit.
            return RequestFailure{FailureKind::HeadTooLarge, {}, {}};
        }
        return std::nullopt;
    }
    // Inside a chunk nothing else is buffered, so its data is received in place.
    std::span<char> Room(InputBuffer& input) override {
        const std::span<char> data = decoder_.DataRoom();
        intoBody_ = !data.empty();
        return intoBody_ ? data : input.FreeSpace();
    }
    void Received(InputBuffer& input, std::size_t count) override {
        if (intoBody_) {
            decoder_.DataArrived(count);
        } else {
            input.Commit(count);
        }
    }
    RequestFailure Interrupted(InputBuffer& input, std::error_code readError) override {
        RequestFailure failure = decoder_.Interrupted(readError);
        if (!failure.Failed()) {
            // The stream ended in the trailer section: the stray bytes must not pass for the
            // start of a next request.
            input.Consume(input.Size());
        }
        return failure;
    }

  private:
    ChunkedDecoder decoder_;
    bool intoBody_ = false;
};

// With multipart pre-parsing on, a form body is refused unless it parses, though nothing keeps
// the parts.
RequestFailure CheckMultipart(const HttpRequest& request, const ServiceSettings& settings) {
    if (!settings.preParseMultipart || request.body.empty() || request.hasContentEncoding) {
        return {};
    }
    const std::string_view boundary = MultipartBoundary(request.contentType);
    if (boundary.empty()) {
        return {};
    }
    const MultipartError error = CheckMultipartForm(request.body, boundary);
    if (error == MultipartError::None) {
        return {};
    }
    return Malformed(FailureReason::BadMultipartBody,
                     {FailureArg::Text(MultipartErrorText(error))});
}

} // namespace

RequestFailure HeadInterrupted(InputBuffer& input, HttpRequest& request,
                               std::error_code readError) {
    if (readError) {
        return SocketFailure(readError);
    }
    if (OnlyLineEnds(input.Bytes())) {
        return ClosedQuietly({});
    }
    request.connectionClose = true;
    return HeadFailure({input.Bytes().data(), input.Size()}, FailureText(FailureReason::Eof));
}

std::optional<RequestFailure> TakeBufferedHead(InputBuffer& input, HttpRequest& request,
                                               HeadScan& scan) {
    if (input.Empty()) {
        return std::nullopt;
    }
    request.Reset();
    ParseResult parsed = ParseRequestHead(input.Bytes(), request, scan);
    switch (parsed.status) {
    case ParseStatus::Complete:
        if (request.contentLength == kChunkedBody) {
            RelocateHead(request, {input.Bytes().data(), parsed.consumed}, input.Capacity());
        }
        input.Consume(parsed.consumed);
        return NoFailure();
    case ParseStatus::Error:
        return std::move(parsed.failure);
    case ParseStatus::Partial:
        break;
    }
    if (input.Full()) {
        request.connectionClose = true;
        return RequestFailure{FailureKind::HeadTooLarge, {}, {}};
    }
    return std::nullopt;
}

platform::Task<RequestFailure> ReadRequestHead(RequestSource& source, InputBuffer& input,
                                               HttpRequest& request) {
    HeadReading reading(request);
    if (std::optional<RequestFailure> outcome = reading.TakeBuffered(input)) {
        co_return std::move(*outcome);
    }
    co_return co_await ReadUntilDecided(source, input, reading);
}

platform::Task<RequestFailure> ReadRequestBody(RequestSource& source, InputBuffer& input,
                                               HttpRequest& request,
                                               const ServiceSettings& settings) {
    if (request.contentLength == kNoBody) {
        co_return NoFailure();
    }
    const bool chunked = request.contentLength == kChunkedBody;
    if (!chunked && request.contentLength > settings.maxBodyBytes) {
        co_return RequestFailure{FailureKind::BodyTooLarge, {}, {}};
    }
    if (!chunked) {
        request.body.resize(static_cast<std::size_t>(request.contentLength));
    }
    // Both are a few words; only the one that applies is used.
    LengthBodyReading lengthBody(request.body);
    ChunkedBodyReading chunkedBody(request, settings.maxBodyBytes);
    Reading& reading = chunked ? static_cast<Reading&>(chunkedBody) : lengthBody;
    // A body that arrived with its head is taken without another frame. An if, not a
    // conditional expression: GCC mishandles a co_await inside one (the frame's heap is
    // corrupted).
    std::optional<RequestFailure> outcome = reading.TakeBuffered(input);
    if (!outcome) {
        outcome = co_await ReadUntilDecided(source, input, reading);
    }
    RequestFailure failure = std::move(*outcome);
    if (!failure.Failed() && !chunked) {
        failure = CheckMultipart(request, settings);
    }
    if (failure.Failed()) {
        request.body.clear();
    }
    co_return failure;
}

} // namespace portico::engine
