#include "server/RequestReader.hpp"

#include "server/Ascii.hpp"
#include "server/Decimal.hpp"
#include "server/HttpResponse.hpp"
#include "server/Multipart.hpp"
#include "server/Quote.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace portico::server {
namespace {

constexpr auto npos = std::string_view::npos;

// ---------------------------------------------------------------------------------------------
// Failure texts

struct FormatArg {
    enum class Kind { Text, Bytes, Byte, Count };
    Kind kind;
    std::string_view text;
    unsigned char byte = 0;
    std::size_t count = 0;
};

FormatArg Text(std::string_view text) {
    return {FormatArg::Kind::Text, text};
}
FormatArg QuotedBytes(std::string_view bytes) {
    return {FormatArg::Kind::Bytes, bytes};
}
FormatArg QuotedChar(char byte) {
    return {FormatArg::Kind::Byte, {}, static_cast<unsigned char>(byte)};
}
FormatArg Count(std::size_t count) {
    return {FormatArg::Kind::Count, {}, 0, count};
}

// Fills the reason's placeholders in order. The argument decides the form, so the one %q verb
// serves byte strings and single bytes alike.
std::string Format(FailureReason reason, std::initializer_list<FormatArg> args) {
    const std::string_view format = FailureFormat(reason);
    std::string out;
    const auto* next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size() || next == args.end()) {
            out.push_back(format[i]);
            continue;
        }
        ++i;
        const FormatArg& arg = *next++;
        switch (arg.kind) {
        case FormatArg::Kind::Text:
            out += arg.text;
            break;
        case FormatArg::Kind::Bytes:
            AppendQuoted(out, arg.text);
            break;
        case FormatArg::Kind::Byte:
            AppendQuotedByte(out, arg.byte);
            break;
        case FormatArg::Kind::Count:
            out += std::to_string(arg.count);
            break;
        }
    }
    return out;
}

// Long buffers are shown by their two ends: enough to recognise the request without echoing
// kilobytes back.
std::string Snippet(std::string_view buffered) {
    constexpr std::size_t kWhole = 400;
    constexpr std::size_t kEnd = 200;
    std::string out;
    if (buffered.size() <= kWhole) {
        AppendQuoted(out, buffered);
    } else {
        AppendQuoted(out, buffered.substr(0, kEnd));
        out += "...";
        AppendQuoted(out, buffered.substr(buffered.size() - kEnd));
    }
    return out;
}

RequestFailure Malformed(std::string text) {
    return {FailureKind::Malformed, std::move(text), {}};
}

RequestFailure HeadFailure(std::string_view buffered, std::string_view reason) {
    return Malformed(
        Format(FailureReason::HeadFailure,
               {Text("request"), Text(reason), Count(buffered.size()), Text(Snippet(buffered))}));
}

RequestFailure SocketFailure(std::error_code error) {
    return {FailureKind::Socket, error.message(), error};
}

// A fault found on a header line, kept until the whole section has been scanned because a
// later line can outrank it.
struct LineFault {
    bool set = false;
    FailureReason reason = FailureReason::InvalidHeaderName;
    std::string_view name;
    DecimalError decimal = DecimalError::None;
};

std::string ReasonText(const LineFault& fault) {
    switch (fault.reason) {
    case FailureReason::InvalidHeaderKey:
    case FailureReason::InvalidTrailerKey:
    case FailureReason::ForbiddenTrailerKey:
        return Format(fault.reason, {QuotedBytes(fault.name)});
    case FailureReason::BadContentLength:
        return Format(fault.reason, {Text(DecimalErrorText(fault.decimal))});
    default:
        return std::string(FailureFormat(fault.reason));
    }
}

// ---------------------------------------------------------------------------------------------
// Header names

bool HasBlankOrTab(std::string_view name) {
    return name.find_first_of(" \t") != npos;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Calls `each` with every comma-separated item of a header value, blanks trimmed.
template <typename Each> void ForEachListItem(std::string_view value, Each each) {
    for (;;) {
        const std::size_t comma = value.find(',');
        each(TrimBlanks(value.substr(0, comma)));
        if (comma == npos) {
            return;
        }
        value.remove_prefix(comma + 1);
    }
}

bool HasToken(std::string_view value, std::string_view token) {
    bool found = false;
    ForEachListItem(
        value, [&](std::string_view item) { found = found || EqualsIgnoringCase(item, token); });
    return found;
}

enum class Special {
    None,
    Host,
    UserAgent,
    ContentType,
    ContentLength,
    ContentEncoding,
    TransferEncoding,
    Connection,
    Trailer,
};

// The names with effects of their own, told apart by first letter before a full comparison.
Special ClassifyName(std::string_view name) {
    if (name.empty()) {
        return Special::None;
    }
    switch (LowerAscii(name.front())) {
    case 'h':
        return EqualsIgnoringCase(name, "Host") ? Special::Host : Special::None;
    case 'u':
        return EqualsIgnoringCase(name, "User-Agent") ? Special::UserAgent : Special::None;
    case 'c':
        if (EqualsIgnoringCase(name, "Content-Type")) {
            return Special::ContentType;
        }
        if (EqualsIgnoringCase(name, "Content-Length")) {
            return Special::ContentLength;
        }
        if (EqualsIgnoringCase(name, "Connection")) {
            return Special::Connection;
        }
        if (EqualsIgnoringCase(name, "Content-Encoding")) {
            return Special::ContentEncoding;
        }
        return Special::None;
    case 't':
        if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
            return Special::TransferEncoding;
        }
        return EqualsIgnoringCase(name, "Trailer") ? Special::Trailer : Special::None;
    default:
        return Special::None;
    }
}

// Fields that decide how a message is framed, routed or authorised may not arrive after the
// body, where they could contradict what the head already settled.
bool IsForbiddenTrailer(std::string_view name) {
    constexpr std::string_view kForbidden[] = {
        "Authorization",
        "Connection",
        "Content-Encoding",
        "Content-Length",
        "Content-Range",
        "Content-Type",
        "Expect",
        "Host",
        "Keep-Alive",
        "Max-Forwards",
        "Proxy-Authenticate",
        "Proxy-Authorization",
        "Proxy-Connection",
        "Range",
        "TE",
        "Trailer",
        "Transfer-Encoding",
        "WWW-Authenticate",
    };
    return std::any_of(
        std::begin(kForbidden), std::end(kForbidden),
        [&](std::string_view forbidden) { return EqualsIgnoringCase(name, forbidden); });
}

// ---------------------------------------------------------------------------------------------
// Head parsing. The head is parsed where it lies, from the first buffered byte, every time more
// bytes arrive. A first pass finds where the head ends (or a fault that cannot wait) and
// canonicalises names, which is harmless to repeat; only once the head is known complete does a
// second pass fold continuation lines in place and fill the request, since folding moves bytes
// and could not be repeated.

enum class Progress { Complete, NeedMore, Failed };

struct RequestLine {
    Progress progress = Progress::NeedMore;
    FailureReason fault = FailureReason::MissingMethod;
    std::string_view method;
    std::string_view target;
    std::string_view protocol;
    std::size_t next = 0; // the first byte after the line
};

RequestLine ScanRequestLine(std::string_view bytes) {
    std::size_t pos = 0;
    for (;;) {
        if (pos < bytes.size() && bytes[pos] == '\n') {
            ++pos;
        } else if (pos + 1 < bytes.size() && bytes[pos] == '\r' && bytes[pos + 1] == '\n') {
            pos += 2;
        } else {
            break;
        }
    }
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == npos) {
        return {};
    }
    std::string_view line = bytes.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    RequestLine result;
    result.next = lf + 1;
    const std::size_t firstBlank = line.find(' ');
    if (firstBlank == npos || firstBlank == 0) {
        result.progress = Progress::Failed;
        result.fault = FailureReason::MissingMethod;
        return result;
    }
    result.method = line.substr(0, firstBlank);
    const std::string_view rest = line.substr(firstBlank + 1);
    // Blanks inside the target are kept: only the last blank separates the protocol.
    const std::size_t lastBlank = rest.rfind(' ');
    if (lastBlank == npos) {
        result.target = rest;
        result.protocol = "HTTP/1.0";
    } else if (lastBlank == 0) {
        result.progress = Progress::Failed;
        result.fault = FailureReason::EmptyRequestUri;
        return result;
    } else {
        result.target = rest.substr(0, lastBlank);
        result.protocol = rest.substr(lastBlank + 1);
    }
    result.progress = Progress::Complete;
    return result;
}

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Whether the empty line that ends a section starts at `pos`; `more` is set when a lone CR at
// the end leaves that open.
bool AtEmptyLine(std::string_view bytes, std::size_t pos, bool& more) {
    if (pos >= bytes.size()) {
        more = true;
        return false;
    }
    if (bytes[pos] == '\n') {
        return true;
    }
    if (bytes[pos] == '\r') {
        if (pos + 1 >= bytes.size()) {
            more = true;
            return false;
        }
        return bytes[pos + 1] == '\n';
    }
    return false;
}

struct Section {
    Progress progress = Progress::NeedMore;
    std::size_t end = 0; // Complete: just past the empty line. Failed: the nameless line.
};

// First pass over header lines from `pos`: finds the empty line, canonicalising each name.
Section ScanSection(std::span<char> buffer, std::size_t pos) {
    const std::string_view bytes(buffer.data(), buffer.size());
    bool afterHeaderLine = false;
    for (;;) {
        bool more = false;
        if (AtEmptyLine(bytes, pos, more)) {
            return {Progress::Complete, pos + (bytes[pos] == '\n' ? 1 : 2)};
        }
        if (more) {
            return {};
        }
        const std::size_t lf = bytes.find('\n', pos);
        if (lf == npos) {
            return {};
        }
        const std::size_t colon = bytes.substr(pos, lf - pos).find(':');
        if (colon == npos) {
            if (afterHeaderLine && IsBlankOrTab(bytes[pos])) {
                pos = lf + 1; // folded onto the line before
                continue;
            }
            // A colon further on shows this is no header line; without one the line may yet
            // turn out to be a name still arriving, so wait.
            if (bytes.find(':', lf + 1) != npos) {
                return {Progress::Failed, pos};
            }
            return {};
        }
        CanonicalizeHeaderName(buffer.subspan(pos, colon));
        afterHeaderLine = true;
        pos = lf + 1;
    }
}

// Second pass: the header line at `pos` with its continuation lines folded into one value in
// place. False at the empty line or at `stop`. Every line before `stop` is known complete.
bool TakeHeaderLine(std::span<char> buffer, std::size_t& pos, std::size_t stop,
                    HeaderField& field) {
    char* const data = buffer.data();
    const std::string_view bytes(data, stop);
    bool more = false;
    if (pos >= stop || AtEmptyLine(bytes, pos, more)) {
        return false;
    }
    const std::size_t lf = bytes.find('\n', pos);
    const std::size_t colon = pos + bytes.substr(pos, lf - pos).find(':');
    std::size_t valueEnd = lf;
    if (data[valueEnd - 1] == '\r' && valueEnd - 1 > colon) {
        --valueEnd;
    }
    std::size_t next = lf + 1;
    while (next < stop && IsBlankOrTab(data[next])) {
        const std::size_t nextLf = bytes.find('\n', next);
        if (nextLf == npos || bytes.substr(next, nextLf - next).find(':') != npos) {
            break; // a line of its own, whose name starts with a blank
        }
        std::size_t end = nextLf;
        if (end > next && data[end - 1] == '\r') {
            --end;
        }
        data[next] = ' '; // a tab opening the continuation reads as a blank
        std::memmove(data + valueEnd, data + next, end - next);
        valueEnd += end - next;
        next = nextLf + 1;
    }
    std::size_t valueStart = colon + 1;
    while (valueStart < valueEnd && data[valueStart] == ' ') {
        ++valueStart;
    }
    while (valueEnd > valueStart && (data[valueEnd - 1] == ' ' || data[valueEnd - 1] == '\r')) {
        --valueEnd;
    }
    field.name = {data + pos, colon - pos};
    field.value = {data + valueStart, valueEnd - valueStart};
    pos = next;
    return true;
}

constexpr std::string_view kTransferEncodingName = "Transfer-Encoding";
constexpr std::string_view kChunkedValue = "chunked";

void ApplyTrailerList(std::span<char> buffer, std::string_view value, HttpRequest& request,
                      LineFault& other) {
    ForEachListItem(value, [&](std::string_view name) {
        if (name.empty() || IsForbiddenTrailer(name)) {
            if (!other.set) {
                other = {true, FailureReason::ForbiddenTrailer, {}, {}};
            }
            return;
        }
        CanonicalizeHeaderName(buffer.subspan(name.data() - buffer.data(), name.size()));
        request.trailerNames.push_back(name);
    });
}

// Fills the request from the head's header lines; the faults found are left for the caller to
// rank.
void ApplyHeadLines(std::span<char> buffer, std::size_t pos, std::size_t stop, HttpRequest& request,
                    LineFault& keyFault, LineFault& otherFault) {
    bool chunked = false;
    HeaderField field;
    while (TakeHeaderLine(buffer, pos, stop, field)) {
        if (HasBlankOrTab(field.name)) {
            keyFault = {true, FailureReason::InvalidHeaderKey, field.name, {}};
            continue;
        }
        switch (ClassifyName(field.name)) {
        case Special::Host:
            request.host = field.value;
            break;
        case Special::UserAgent:
            request.userAgent = field.value;
            break;
        case Special::ContentType:
            request.contentType = field.value;
            break;
        case Special::ContentLength: {
            if (chunked) {
                break;
            }
            const DecimalResult length = ParseDecimal(field.value);
            if (length.error == DecimalError::None) {
                request.contentLength = length.value;
                request.contentLengthText = field.value;
            } else if (!otherFault.set) {
                otherFault = {true, FailureReason::BadContentLength, {}, length.error};
            }
            break;
        }
        case Special::TransferEncoding:
            if (field.value == "identity") {
                break;
            }
            // Any coding but identity frames the body as chunked, whatever Content-Length
            // says, so the two can never disagree about where the body ends.
            if (!chunked) {
                chunked = true;
                request.headers.push_back({kTransferEncodingName, kChunkedValue});
            }
            request.contentLength = kChunkedBody;
            break;
        case Special::Connection:
            if (field.value == "close") {
                request.connectionClose = true;
            } else {
                request.connectionClose = false;
                request.headers.push_back(field);
            }
            break;
        case Special::Trailer:
            ApplyTrailerList(buffer, field.value, request, otherFault);
            break;
        case Special::ContentEncoding:
            request.hasContentEncoding = true;
            request.headers.push_back(field);
            break;
        case Special::None:
            request.headers.push_back(field);
            break;
        }
    }
}

struct Parsed {
    Progress progress = Progress::NeedMore;
    std::size_t length = 0;
    RequestFailure failure;
};

Parsed Failed(std::string_view buffered, std::string_view reason) {
    return {Progress::Failed, 0, HeadFailure(buffered, reason)};
}

// The worst fault of a section: the last bad name, else the first bad value, else the line
// without a colon that ended the scan.
const LineFault* RankFaults(const LineFault& keyFault, const LineFault& otherFault,
                            const Section& section, const LineFault& nameFault) {
    if (keyFault.set) {
        return &keyFault;
    }
    if (otherFault.set) {
        return &otherFault;
    }
    return section.progress == Progress::Failed ? &nameFault : nullptr;
}

Parsed ParseHead(std::span<char> buffer, HttpRequest& request) {
    const std::string_view bytes(buffer.data(), buffer.size());
    const RequestLine line = ScanRequestLine(bytes);
    if (line.progress == Progress::NeedMore) {
        return {};
    }
    if (line.progress == Progress::Failed) {
        return Failed(bytes, Format(line.fault, {QuotedBytes(bytes)}));
    }
    const Section section = ScanSection(buffer, line.next);
    if (section.progress == Progress::NeedMore) {
        return {};
    }
    request.method = line.method;
    request.target = line.target;
    request.protocol = line.protocol;
    request.http11 = line.protocol == "HTTP/1.1";
    LineFault keyFault;
    LineFault otherFault;
    ApplyHeadLines(buffer, line.next, section.end, request, keyFault, otherFault);
    const LineFault nameFault{true, FailureReason::InvalidHeaderName, {}, {}};
    if (const LineFault* fault = RankFaults(keyFault, otherFault, section, nameFault)) {
        request.connectionClose = true;
        return Failed(bytes, ReasonText(*fault));
    }
    if (request.contentLength < 0) {
        request.contentLengthText = {};
    }
    // An older-protocol client keeps its connection only when it asked for that.
    if (!request.http11 && !request.connectionClose &&
        !HasToken(request.Header("Connection"), "keep-alive")) {
        request.connectionClose = true;
    }
    return {Progress::Complete, section.end, {}};
}

Parsed ParseTrailer(std::span<char> buffer, HttpRequest& request, std::size_t& firstTrailer) {
    const std::string_view bytes(buffer.data(), buffer.size());
    const Section section = ScanSection(buffer, 0);
    if (section.progress == Progress::NeedMore) {
        return {};
    }
    firstTrailer = request.headers.size();
    LineFault keyFault;
    HeaderField field;
    std::size_t pos = 0;
    while (TakeHeaderLine(buffer, pos, section.end, field)) {
        if (HasBlankOrTab(field.name)) {
            keyFault = {true, FailureReason::InvalidTrailerKey, field.name, {}};
        } else if (IsForbiddenTrailer(field.name)) {
            keyFault = {true, FailureReason::ForbiddenTrailerKey, field.name, {}};
        } else {
            request.headers.push_back(field);
        }
    }
    const LineFault nameFault{true, FailureReason::InvalidHeaderName, {}, {}};
    if (const LineFault* fault = RankFaults(keyFault, {}, section, nameFault)) {
        return Failed(bytes, ReasonText(*fault));
    }
    return {Progress::Complete, section.end, {}};
}

// Points a view that lies in [from, from + length) at the same offset from `to`.
void Rebase(std::string_view& view, const char* from, std::size_t length, const char* to) {
    const std::less<> before;
    if (view.data() == nullptr || before(view.data(), from) ||
        before(from + length, view.data() + view.size())) {
        return;
    }
    view = {to + (view.data() - from), view.size()};
}

void RebaseHeaders(HttpRequest& request, std::size_t firstHeader, const char* from,
                   std::size_t length, const char* to) {
    for (std::size_t i = firstHeader; i < request.headers.size(); ++i) {
        Rebase(request.headers[i].name, from, length, to);
        Rebase(request.headers[i].value, from, length, to);
    }
}

// Moves the head out of the input buffer before a chunked body is read through it.
void RelocateHead(HttpRequest& request, std::string_view head, std::size_t trailerRoom) {
    request.headCopy.reserve(head.size() + trailerRoom);
    request.headCopy.assign(head);
    const char* from = head.data();
    const char* to = request.headCopy.data();
    for (std::string_view* view :
         {&request.method, &request.target, &request.protocol, &request.host, &request.userAgent,
          &request.contentType, &request.contentLengthText}) {
        Rebase(*view, from, head.size(), to);
    }
    for (auto& name : request.trailerNames) {
        Rebase(name, from, head.size(), to);
    }
    RebaseHeaders(request, 0, from, head.size(), to);
}

// ---------------------------------------------------------------------------------------------
// Waiting for bytes

struct Fill {
    enum class Status { Received, Ended, FlushFailed, ReadFailed };
    Status status;
    std::error_code error;
};

// Answers still buffered go out before the reader waits, or a pipelining client and the
// service would each wait for the other.
asio::awaitable<std::error_code> FlushBeforeWaiting(RequestSource& source) {
    if (source.HasPendingOutput()) {
        co_return co_await source.FlushPendingOutput();
    }
    co_return std::error_code{};
}

asio::awaitable<Fill> FillInput(RequestSource& source, InputBuffer& input) {
    if (const std::error_code error = co_await FlushBeforeWaiting(source)) {
        co_return Fill{Fill::Status::FlushFailed, error};
    }
    const std::span<char> room = input.FreeSpace();
    if (room.empty()) {
        co_return Fill{Fill::Status::ReadFailed, make_error_code(asio::error::no_buffer_space)};
    }
    const auto [error, received] = co_await source.ReadSome(room);
    input.Commit(received);
    if (received > 0) {
        co_return Fill{Fill::Status::Received, {}};
    }
    if (!error || error == asio::error::eof) {
        co_return Fill{Fill::Status::Ended, {}};
    }
    co_return Fill{Fill::Status::ReadFailed, error};
}

RequestFailure ClosedQuietly(std::error_code error) {
    return {FailureKind::ClosedQuietly, {}, error};
}

// A fill that could neither flush the answers waiting nor read: the client is gone, or the
// socket failed.
RequestFailure FillFailure(const Fill& fill) {
    return fill.status == Fill::Status::FlushFailed ? ClosedQuietly(fill.error)
                                                    : SocketFailure(fill.error);
}

// Copies what is buffered, then reads the rest straight into `into`: never more than `count`,
// so the bytes of a following request stay with the socket.
asio::awaitable<RequestFailure> ReadExactly(RequestSource& source, InputBuffer& input, char* into,
                                            std::size_t count) {
    const std::size_t buffered = std::min(input.Size(), count);
    std::memcpy(into, input.Bytes().data(), buffered);
    input.Consume(buffered);
    std::size_t have = buffered;
    while (have < count) {
        if (const std::error_code error = co_await FlushBeforeWaiting(source)) {
            co_return ClosedQuietly(error);
        }
        const auto [error, received] = co_await source.ReadSome({into + have, count - have});
        have += received;
        if (received > 0) {
            continue;
        }
        if (!error || error == asio::error::eof) {
            co_return Malformed(std::string(FailureFormat(FailureReason::UnexpectedEof)));
        }
        co_return SocketFailure(error);
    }
    co_return RequestFailure{};
}

// ---------------------------------------------------------------------------------------------
// Chunked bodies

struct ChunkSize {
    RequestFailure failure;
    std::uint64_t value = 0;
};

// Fifteen digits reach 2^60, far beyond any body limit, and cannot overflow when added up.
constexpr int kMaxHexDigits = 15;

// The chunk-size line, consumed byte by byte as it is recognised, so chunk extensions of any
// length pass without filling the buffer.
asio::awaitable<ChunkSize> ReadChunkSize(RequestSource& source, InputBuffer& input) {
    enum class Stage { Digits, Extension, LineFeed };
    Stage stage = Stage::Digits;
    std::uint64_t value = 0;
    int digits = 0;
    for (;;) {
        const std::span<char> bytes = input.Bytes();
        for (std::size_t used = 0; used < bytes.size(); ++used) {
            const char c = bytes[used];
            if (stage == Stage::Digits) {
                if (const int digit = HexValue(c); digit >= 0) {
                    if (digits == kMaxHexDigits) {
                        co_return ChunkSize{Malformed(
                            std::string(FailureFormat(FailureReason::TooLargeHexNumber)))};
                    }
                    value = value * 16 + static_cast<std::uint64_t>(digit);
                    ++digits;
                    continue;
                }
                if (digits == 0) {
                    co_return ChunkSize{
                        Malformed(std::string(FailureFormat(FailureReason::EmptyHexNumber)))};
                }
                stage = Stage::Extension;
            }
            if (stage == Stage::Extension) {
                if (c == '\r') {
                    stage = Stage::LineFeed;
                }
                continue;
            }
            if (c != '\n') {
                co_return ChunkSize{Malformed(Format(FailureReason::ChunkSizeEndUnexpected,
                                                     {QuotedChar(c), QuotedChar('\n')}))};
            }
            input.Consume(used + 1);
            co_return ChunkSize{{}, value};
        }
        input.Consume(bytes.size());

        const Fill fill = co_await FillInput(source, input);
        if (fill.status == Fill::Status::Received) {
            continue;
        }
        if (fill.status == Fill::Status::FlushFailed) {
            co_return ChunkSize{ClosedQuietly(fill.error)};
        }
        const bool ended = fill.status == Fill::Status::Ended;
        const std::string cause =
            ended ? std::string(FailureFormat(FailureReason::Eof)) : fill.error.message();
        RequestFailure failure{
            ended ? FailureKind::Malformed : FailureKind::Socket, {}, fill.error};
        if (stage == Stage::Digits && digits == 0) {
            failure.text = ended ? std::string(FailureFormat(FailureReason::UnexpectedEof)) : cause;
        } else if (stage != Stage::LineFeed) {
            failure.text = Format(FailureReason::ChunkSizeEndNotFound, {Text(cause)});
        } else {
            failure.text =
                Format(FailureReason::ChunkSizeEndUnreadable, {QuotedChar('\n'), Text(cause)});
        }
        co_return ChunkSize{std::move(failure)};
    }
}

// The CR LF after a chunk's data; a wrong first byte fails without waiting for a second.
asio::awaitable<RequestFailure> ReadChunkEnd(RequestSource& source, InputBuffer& input) {
    constexpr std::string_view kCrlf = "\r\n";
    for (;;) {
        const std::span<char> bytes = input.Bytes();
        const std::size_t available = std::min(bytes.size(), kCrlf.size());
        if (std::string_view(bytes.data(), available) != kCrlf.substr(0, available)) {
            co_return Malformed(std::string(FailureFormat(FailureReason::MissingChunkCrlf)));
        }
        if (available == kCrlf.size()) {
            input.Consume(kCrlf.size());
            co_return RequestFailure{};
        }
        const Fill fill = co_await FillInput(source, input);
        switch (fill.status) {
        case Fill::Status::Received:
            break;
        case Fill::Status::Ended:
            co_return Malformed(std::string(FailureFormat(FailureReason::UnexpectedEof)));
        case Fill::Status::FlushFailed:
        case Fill::Status::ReadFailed:
            co_return FillFailure(fill);
        }
    }
}

// Header lines after the last chunk, up to an empty line; they join the other headers.
asio::awaitable<RequestFailure> ReadTrailer(RequestSource& source, InputBuffer& input,
                                            HttpRequest& request) {
    for (;;) {
        if (!input.Empty()) {
            std::size_t firstTrailer = request.headers.size();
            Parsed parsed = ParseTrailer(input.Bytes(), request, firstTrailer);
            if (parsed.progress == Progress::Failed) {
                co_return std::move(parsed.failure);
            }
            if (parsed.progress == Progress::Complete) {
                // The head copy was reserved with room for a whole buffer, so this append
                // leaves the head's views where they are.
                const std::size_t offset = request.headCopy.size();
                const char* from = input.Bytes().data();
                request.headCopy.append(from, parsed.length);
                RebaseHeaders(request, firstTrailer, from, parsed.length,
                              request.headCopy.data() + offset);
                input.Consume(parsed.length);
                co_return RequestFailure{};
            }
            if (input.Full()) {
                co_return RequestFailure{FailureKind::HeadTooLarge, {}, {}};
            }
        }
        const Fill fill = co_await FillInput(source, input);
        switch (fill.status) {
        case Fill::Status::Received:
            break;
        case Fill::Status::Ended:
            // A client may end the stream instead of the trailer section; the body stands, and
            // the stray bytes must not pass for the start of a next request.
            input.Consume(input.Size());
            co_return RequestFailure{};
        case Fill::Status::FlushFailed:
        case Fill::Status::ReadFailed:
            co_return FillFailure(fill);
        }
    }
}

asio::awaitable<RequestFailure> ReadChunkedBody(RequestSource& source, InputBuffer& input,
                                                HttpRequest& request,
                                                const ServiceSettings& settings) {
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(settings.maxBodyBytes, 0));
    std::uint64_t total = 0;
    for (;;) {
        ChunkSize size = co_await ReadChunkSize(source, input);
        if (size.failure.Failed()) {
            request.body.clear();
            co_return std::move(size.failure);
        }
        // Refused before any byte of the chunk is read: the announcement alone passes the limit.
        if (total + size.value > limit) {
            request.body.clear();
            co_return RequestFailure{FailureKind::BodyTooLarge, {}, {}};
        }
        if (size.value == 0) {
            break;
        }
        request.body.resize(total + size.value);
        RequestFailure failure = co_await ReadExactly(source, input, request.body.data() + total,
                                                      static_cast<std::size_t>(size.value));
        if (!failure.Failed()) {
            failure = co_await ReadChunkEnd(source, input);
        }
        if (failure.Failed()) {
            request.body.clear();
            co_return failure;
        }
        total += size.value;
    }
    if (total == 0) {
        request.contentLength = 0;
    }
    co_return co_await ReadTrailer(source, input, request);
}

bool OnlyLineEnds(std::span<const char> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == '\n'; });
}

} // namespace

std::optional<RequestFailure> TakeBufferedHead(InputBuffer& input, HttpRequest& request) {
    request.Reset();
    if (input.Empty()) {
        return std::nullopt;
    }
    Parsed parsed = ParseHead(input.Bytes(), request);
    if (parsed.progress == Progress::Complete) {
        if (request.contentLength == kChunkedBody) {
            RelocateHead(request, {input.Bytes().data(), parsed.length}, input.Capacity());
        }
        input.Consume(parsed.length);
        return RequestFailure{};
    }
    if (parsed.progress == Progress::Failed) {
        return std::move(parsed.failure);
    }
    if (input.Full()) {
        request.connectionClose = true;
        return RequestFailure{FailureKind::HeadTooLarge, {}, {}};
    }
    return std::nullopt;
}

asio::awaitable<RequestFailure> ReadRequestHead(RequestSource& source, InputBuffer& input,
                                                HttpRequest& request) {
    for (;;) {
        if (std::optional<RequestFailure> result = TakeBufferedHead(input, request)) {
            co_return std::move(*result);
        }
        const Fill fill = co_await FillInput(source, input);
        switch (fill.status) {
        case Fill::Status::Received:
            break;
        case Fill::Status::Ended:
            if (OnlyLineEnds(input.Bytes())) {
                co_return ClosedQuietly({});
            }
            request.connectionClose = true;
            co_return HeadFailure({input.Bytes().data(), input.Size()},
                                  FailureFormat(FailureReason::Eof));
        case Fill::Status::FlushFailed:
        case Fill::Status::ReadFailed:
            co_return FillFailure(fill);
        }
    }
}

asio::awaitable<RequestFailure> ReadRequestBody(RequestSource& source, InputBuffer& input,
                                                HttpRequest& request,
                                                const ServiceSettings& settings) {
    if (request.contentLength == kNoBody) {
        co_return RequestFailure{};
    }
    if (request.contentLength == kChunkedBody) {
        co_return co_await ReadChunkedBody(source, input, request, settings);
    }
    if (request.contentLength > settings.maxBodyBytes) {
        co_return RequestFailure{FailureKind::BodyTooLarge, {}, {}};
    }
    const auto length = static_cast<std::size_t>(request.contentLength);
    request.body.resize(length);
    if (RequestFailure failure = co_await ReadExactly(source, input, request.body.data(), length);
        failure.Failed()) {
        request.body.clear();
        co_return failure;
    }
    if (settings.preParseMultipart && length > 0 && !request.hasContentEncoding) {
        const std::string_view boundary = MultipartBoundary(request.contentType);
        if (!boundary.empty()) {
            const MultipartError error =
                ParseMultipartForm(request.body, boundary, request.multipartForm);
            if (error != MultipartError::None) {
                co_return Malformed(
                    Format(FailureReason::BadMultipartBody, {Text(MultipartErrorText(error))}));
            }
        }
    }
    co_return RequestFailure{};
}

} // namespace portico::server
