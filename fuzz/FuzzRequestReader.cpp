// Request reading as a connection does it, for several pipelined requests in a row, with the
// bytes handed over in the pieces a schedule chooses.
//
// Input: one byte of options, one byte giving the schedule's length n, n bytes of read sizes
// (each byte + 1), then the request stream. The reads cycle through the schedule.
//
// Properties: every head field views the input buffer (or the head copy of a chunked request),
// every failure is one of the reader's reasons with its exact text, a form body the reader
// accepted parses as a form, and what parsed parses the same when the whole stream arrives in
// one piece.

#include "engine/RequestReader.hpp"
#include "http/Decimal.hpp"
#include "http/Multipart.hpp"
#include "http/Quote.hpp"
#include "platform/Task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"

namespace {

using namespace portico;
using namespace portico::engine;
using namespace portico::http;
using fuzz::Expect;
using fuzz::Fail;

struct Options {
    std::size_t capacity = 4096;
    std::int64_t maxBodyBytes = 65536;
    bool preParseMultipart = true;
    std::error_code end = asio::error::eof;
};

Options ReadOptions(std::uint8_t bits) {
    constexpr std::size_t kCapacities[] = {4096, 64, 256, 1024};
    // Smaller than the program's 4 MiB: the limit is checked the same way, and bodies of
    // megabytes would make every run allocate them.
    constexpr std::int64_t kBodyLimits[] = {65536, 0, 16, 1000};
    Options options;
    options.capacity = kCapacities[bits & 3];
    options.maxBodyBytes = kBodyLimits[(bits >> 2) & 3];
    options.preParseMultipart = (bits & 0x10) == 0;
    if ((bits & 0x20) != 0) {
        options.end = asio::error::connection_reset;
    }
    return options;
}

// Hands the stream over in pieces of the scheduled sizes, then ends it with `end`. The stream
// lives in a heap block of exactly its size, so any read past it is a sanitizer error.
class ScheduledSource final : public RequestSource {
  public:
    ScheduledSource(std::string_view stream, std::vector<std::size_t> schedule, std::error_code end)
        : stream_(std::make_unique<char[]>(stream.size())), size_(stream.size()),
          schedule_(std::move(schedule)), end_(end) {
        std::memcpy(stream_.get(), stream.data(), stream.size());
    }

    platform::Task<std::pair<std::error_code, std::size_t>>
    ReadSome(std::span<char> into) override {
        Expect(!into.empty(), "a read asked for no bytes");
        if (offset_ == size_) {
            co_return std::pair{end_, std::size_t{0}};
        }
        std::size_t count = std::min(into.size(), size_ - offset_);
        if (!schedule_.empty()) {
            count = std::min(count, schedule_[next_++ % schedule_.size()]);
        }
        std::memcpy(into.data(), stream_.get() + offset_, count);
        offset_ += count;
        co_return std::pair{std::error_code{}, count};
    }

  private:
    std::unique_ptr<char[]> stream_;
    std::size_t size_;
    std::size_t offset_ = 0;
    std::vector<std::size_t> schedule_;
    std::size_t next_ = 0;
    std::error_code end_;
};

// One request's result in plain strings, so that two runs can be compared.
struct Outcome {
    FailureKind kind = FailureKind::None;
    bool inBody = false;
    std::string text;
    std::string reason; // the text without the parts that depend on how bytes arrived
    std::string request;

    bool operator==(const Outcome&) const = default;
};

std::string Describe(const HttpRequest& request) {
    std::string out;
    const auto add = [&](std::string_view value) {
        out += std::to_string(value.size());
        out += ':';
        out += value;
        out += ' ';
    };
    add(request.method);
    add(request.target);
    add(request.protocol);
    add(request.host);
    add(request.contentType);
    add(request.contentLengthText);
    out += request.http11 ? "1.1 " : "1.0 ";
    out += std::to_string(request.contentLength);
    out += request.connectionClose ? " close " : " keep ";
    out += request.hasContentEncoding ? "enc " : "- ";
    for (const auto& field : request.headers) {
        add(field.name);
        add(field.value);
    }
    out += "| ";
    add(request.body);
    return out;
}

bool Inside(std::string_view view, const char* begin, std::size_t size) {
    const std::less_equal<const char*> notAfter;
    return notAfter(begin, view.data()) && notAfter(view.data() + view.size(), begin + size);
}

// Head fields view the bytes they were parsed from; the only exceptions are the two texts the
// reader supplies itself.
void CheckViews(const HttpRequest& request, const char* buffer, std::size_t capacity) {
    const bool relocated = !request.headCopy.empty();
    const char* begin = relocated ? request.headCopy.data() : buffer;
    const std::size_t size = relocated ? request.headCopy.size() : capacity;
    const auto check = [&](std::string_view view, std::string_view supplied, const char* what) {
        if (view.empty() || Inside(view, begin, size)) {
            return;
        }
        Expect(!supplied.empty() && view == supplied, what, "views bytes outside the input");
    };
    check(request.method, {}, "method");
    check(request.target, {}, "target");
    check(request.protocol, "HTTP/1.0", "protocol");
    check(request.host, {}, "host");
    check(request.contentType, {}, "content type");
    check(request.contentLengthText, {}, "content length text");
    for (const auto& field : request.headers) {
        check(field.name, "Transfer-Encoding", "header name");
        check(field.value, field.name == "Transfer-Encoding" ? "chunked" : "", "header value");
    }
    if (request.contentLengthText.empty()) {
        return;
    }
    const DecimalResult length = ParseDecimal(request.contentLengthText);
    Expect(length.error == DecimalError::None && length.value == request.contentLength,
           "Content-Length", "the text and the number disagree");
}

// A form body is refused unless it parses, when the settings ask for that.
void CheckForm(const HttpRequest& request, const Options& options) {
    const std::string_view boundary = MultipartBoundary(request.contentType);
    if (!options.preParseMultipart || request.contentLength <= 0 || request.hasContentEncoding ||
        boundary.empty()) {
        return;
    }
    const MultipartError error = CheckMultipartForm(request.body, boundary);
    Expect(error == MultipartError::None, "accepted form body",
           std::string(MultipartErrorText(error)));
}

std::string Snippet(std::string_view buffered) {
    if (buffered.size() <= 400) {
        return Quoted(buffered);
    }
    return Quoted(buffered.substr(0, 200)) + "..." + Quoted(buffered.substr(buffered.size() - 200));
}

// A quoted name in a failure text: well formed, and the bytes of a name line of the section.
bool IsQuotedName(std::string_view quoted, std::string_view buffered) {
    const auto name = fuzz::Unquote(quoted, '"');
    return name && Quoted(*name) == quoted && buffered.find(*name + ":") != std::string::npos;
}

bool IsForbiddenTrailerName(std::string_view name) {
    constexpr std::string_view kForbidden[] = {
        "authorization",
        "connection",
        "content-encoding",
        "content-length",
        "content-range",
        "content-type",
        "expect",
        "host",
        "keep-alive",
        "max-forwards",
        "proxy-authenticate",
        "proxy-authorization",
        "proxy-connection",
        "range",
        "te",
        "trailer",
        "transfer-encoding",
        "www-authenticate",
    };
    std::string lower(name);
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return std::find(std::begin(kForbidden), std::end(kForbidden), lower) != std::end(kForbidden);
}

// Checks a head or trailer reason (the part between the frame's prefix and its buffer size)
// and gives back its form without the quoted buffer, which depends on how bytes arrived.
std::string CheckSectionReason(std::string_view reason, std::string_view buffered, bool trailer) {
    const std::string wholeBuffer = Quoted(buffered);
    for (const std::string_view lead : {std::string_view("cannot find http request method in "),
                                        std::string_view("requestURI cannot be empty in ")}) {
        if (!trailer && reason.starts_with(lead)) {
            Expect(reason.substr(lead.size()) == wholeBuffer, "request line failure",
                   "does not quote the whole buffer");
            return std::string(lead);
        }
    }
    if (reason == "invalid header name" || (!trailer && reason == "EOF") ||
        (!trailer && reason == "contain forbidden trailer")) {
        return std::string(reason);
    }
    constexpr std::string_view kContentLength = "cannot parse Content-Length: ";
    if (!trailer && reason.starts_with(kContentLength)) {
        const std::string_view cause = reason.substr(kContentLength.size());
        for (const DecimalError error : {DecimalError::Empty, DecimalError::BadFirstChar,
                                         DecimalError::NonNumeric, DecimalError::TooLong}) {
            if (cause == DecimalErrorText(error)) {
                return std::string(reason);
            }
        }
        Fail("unknown Content-Length cause", reason);
    }
    const std::string_view keyLead = trailer ? "invalid trailer key " : "invalid header key ";
    if (reason.starts_with(keyLead)) {
        const std::string_view quoted = reason.substr(keyLead.size());
        Expect(IsQuotedName(quoted, buffered), "bad key failure", reason);
        const auto name = fuzz::Unquote(quoted, '"');
        Expect(name->find_first_of(" \t") != std::string::npos, "bad key without a blank", reason);
        return std::string(reason);
    }
    constexpr std::string_view kForbiddenLead = "forbidden trailer key ";
    if (trailer && reason.starts_with(kForbiddenLead)) {
        const std::string_view quoted = reason.substr(kForbiddenLead.size());
        Expect(IsQuotedName(quoted, buffered), "forbidden trailer failure", reason);
        Expect(IsForbiddenTrailerName(*fuzz::Unquote(quoted, '"')),
               "forbidden trailer failure names an allowed field", reason);
        return std::string(reason);
    }
    Fail(trailer ? "unknown trailer failure" : "unknown head failure", reason);
}

// A failure of the head or trailer section: the frame around a known reason.
std::string CheckSectionFailure(std::string_view text, std::string_view buffered, bool trailer) {
    constexpr std::string_view kPrefix = "error when reading request headers: ";
    const std::string suffix =
        ". Buffer size=" + std::to_string(buffered.size()) + ", contents: " + Snippet(buffered);
    if (!text.starts_with(kPrefix) || !text.ends_with(suffix) ||
        text.size() < kPrefix.size() + suffix.size()) {
        Fail("section failure without its frame", text);
    }
    const std::string_view reason =
        text.substr(kPrefix.size(), text.size() - kPrefix.size() - suffix.size());
    return CheckSectionReason(reason, buffered, trailer);
}

std::string CheckBodyFailure(std::string_view text, std::string_view buffered) {
    if (text.starts_with("error when reading request headers: ")) {
        return CheckSectionFailure(text, buffered, true);
    }
    constexpr std::string_view kFixed[] = {
        "unexpected EOF",
        "empty hex number",
        "too large hex number",
        "cannot find crlf at the end of chunk",
        "cannot read '\r' char at the end of chunk size: EOF",
        "cannot read '\\n' char at the end of chunk size: EOF",
    };
    if (std::find(std::begin(kFixed), std::end(kFixed), text) != std::end(kFixed)) {
        return std::string(text);
    }
    constexpr std::string_view kUnexpected = "unexpected char ";
    constexpr std::string_view kExpected = " at the end of chunk size. Expected '\\n'";
    if (text.starts_with(kUnexpected) && text.ends_with(kExpected)) {
        const std::string_view quoted =
            text.substr(kUnexpected.size(), text.size() - kUnexpected.size() - kExpected.size());
        for (int byte = 0; byte < 256; ++byte) {
            if (byte != '\n' && quoted == QuotedByte(static_cast<unsigned char>(byte))) {
                return std::string(text);
            }
        }
        Fail("unexpected char failure quotes no single byte", text);
    }
    constexpr std::string_view kMultipart = "cannot read multipart/form-data body: ";
    if (text.starts_with(kMultipart)) {
        const std::string_view cause = text.substr(kMultipart.size());
        for (int error = static_cast<int>(MultipartError::BadBoundary);
             error <= static_cast<int>(MultipartError::MissingClosingBoundary); ++error) {
            if (cause == MultipartErrorText(static_cast<MultipartError>(error))) {
                return std::string(text);
            }
        }
        Fail("unknown multipart cause", text);
    }
    Fail("unknown body failure", text);
}

void CheckSocketFailure(const RequestFailure& failure, const Options& options) {
    Expect(failure.socketError == options.end, "socket failure", "with another error");
    const std::string message = options.end.message();
    Expect(failure.text == message ||
               failure.text == "cannot read '\r' char at the end of chunk size: " + message ||
               failure.text == "cannot read '\\n' char at the end of chunk size: " + message,
           "socket failure text", failure.text);
}

// Checks a failure and gives back its comparable outcome.
Outcome Judge(const RequestFailure& failure, bool inBody, std::string_view buffered,
              const Options& options) {
    Outcome outcome{failure.kind, inBody, failure.text, {}, {}};
    switch (failure.kind) {
    case FailureKind::None:
        break;
    case FailureKind::ClosedQuietly:
        Expect(!inBody && failure.text.empty(), "quiet close", failure.text);
        Expect(std::all_of(buffered.begin(), buffered.end(),
                           [](char c) { return c == '\r' || c == '\n'; }),
               "quiet close with a request begun");
        break;
    case FailureKind::HeadTooLarge:
        Expect(failure.text.empty(), "431 with a text", failure.text);
        break;
    case FailureKind::BodyTooLarge:
        Expect(inBody && failure.text.empty(), "413", failure.text);
        break;
    case FailureKind::Socket:
        CheckSocketFailure(failure, options);
        outcome.reason = failure.text;
        break;
    case FailureKind::Malformed:
        outcome.reason = inBody ? CheckBodyFailure(failure.text, buffered)
                                : CheckSectionFailure(failure.text, buffered, false);
        break;
    case FailureKind::MethodRefused:
        // Refusing a method is the connection's rule, never the reader's.
        Fail("a method refused by the reader");
        break;
    }
    outcome.text.clear(); // compared through its reason
    return outcome;
}

constexpr int kMaxRequests = 16;

// The connection's loop without the answers: wait when nothing is buffered, read a head and
// its body, stop at a failure or when the request closes the connection.
platform::Task<void> ReadRequests(ScheduledSource& source, InputBuffer& input,
                                  const ServiceSettings& settings, const Options& options,
                                  std::vector<Outcome>& outcomes) {
    const char* const buffer = input.FreeSpace().data();
    HttpRequest request;
    for (int i = 0; i < kMaxRequests; ++i) {
        if (input.Empty()) {
            const auto [error, received] = co_await source.ReadSome(input.FreeSpace());
            if (error || received == 0) {
                co_return;
            }
            input.Commit(received);
        }
        request.Reset();
        const RequestFailure head = co_await ReadRequestHead(source, input, request);
        const std::string_view buffered(input.Bytes().data(), input.Size());
        if (head.Failed()) {
            outcomes.push_back(Judge(head, false, buffered, options));
            co_return;
        }
        CheckViews(request, buffer, input.Capacity());
        const RequestFailure body = co_await ReadRequestBody(source, input, request, settings);
        if (body.Failed()) {
            outcomes.push_back(
                Judge(body, true, std::string_view(input.Bytes().data(), input.Size()), options));
            co_return;
        }
        CheckViews(request, buffer, input.Capacity());
        CheckForm(request, options);
        Expect(request.contentLength != kChunkedBody || !request.body.empty(),
               "an empty chunked body", "keeps the chunked length");
        if (request.contentLength >= 0) {
            Expect(request.body.size() <= static_cast<std::size_t>(settings.maxBodyBytes),
                   "body limit", "passed");
        }
        outcomes.push_back({FailureKind::None, false, {}, {}, Describe(request)});
        if (request.connectionClose) {
            co_return;
        }
    }
}

std::vector<Outcome> Run(std::string_view stream, std::vector<std::size_t> schedule,
                         const Options& options) {
    ServiceSettings settings;
    settings.readBufferBytes = options.capacity;
    settings.maxBodyBytes = options.maxBodyBytes;
    settings.preParseMultipart = options.preParseMultipart;
    ScheduledSource source(stream, std::move(schedule), options.end);
    InputBuffer input(options.capacity);
    std::vector<Outcome> outcomes;
    // One context for every run: making one costs several system calls, more than a short run.
    static asio::io_context context;
    context.restart();
    asio::co_spawn(context, ReadRequests(source, input, settings, options, outcomes),
                   [](const std::exception_ptr& error) {
                       if (error) {
                           std::rethrow_exception(error);
                       }
                   });
    context.run();
    return outcomes;
}

std::string Show(const std::vector<Outcome>& outcomes) {
    std::string out;
    for (const auto& outcome : outcomes) {
        out += std::to_string(static_cast<int>(outcome.kind)) +
               (outcome.inBody ? " body " : " head ") + outcome.reason + " " + outcome.request +
               "\n";
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const Options options = ReadOptions(data[0]);
    const std::size_t scheduleLength = std::min<std::size_t>(data[1] % 32, size - 2);
    std::vector<std::size_t> schedule;
    for (std::size_t i = 0; i < scheduleLength; ++i) {
        schedule.push_back(std::size_t{data[2 + i]} + 1);
    }
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2 + scheduleLength,
                                  size - 2 - scheduleLength);

    const std::vector<Outcome> pieces = Run(stream, schedule, options);
    const std::vector<Outcome> whole = Run(stream, {}, options);
    if (pieces != whole) {
        Fail("the pieces and the whole stream read differently",
             "pieces:\n" + Show(pieces) + "whole:\n" + Show(whole));
    }
    return 0;
}
