#include "http/HeadParser.hpp"

#include "http/Ascii.hpp"
#include "http/Decimal.hpp"
#include "http/HeaderNames.hpp"
#include "http/HttpResponse.hpp"

#include <cstring>
#include <functional>
#include <string>

namespace portico::http {
namespace {

constexpr auto npos = std::string_view::npos;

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
        return FailureText(fault.reason, {FailureArg::Bytes(fault.name)});
    case FailureReason::BadContentLength:
        return FailureText(fault.reason, {FailureArg::Text(DecimalErrorText(fault.decimal))});
    default:
        return FailureText(fault.reason);
    }
}

ParseResult Refused(std::string_view buffered, std::string_view reasonText) {
    return {ParseStatus::Error, 0, HeadFailure(buffered, reasonText)};
}

bool HasBlankOrTab(std::string_view name) {
    return name.find_first_of(" \t") != npos;
}

bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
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

struct RequestLine {
    ParseStatus status = ParseStatus::Partial;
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
        result.status = ParseStatus::Error;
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
        result.status = ParseStatus::Error;
        result.fault = FailureReason::EmptyRequestUri;
        return result;
    } else {
        result.target = rest.substr(0, lastBlank);
        result.protocol = rest.substr(lastBlank + 1);
    }
    result.status = ParseStatus::Complete;
    return result;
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
    ParseStatus status = ParseStatus::Partial;
    // Complete: just past the empty line. Error: the nameless line. Partial: the first line
    // not yet known complete, where a later scan resumes.
    std::size_t end = 0;
    bool afterHeaderLine = false;
};

// First pass over header lines from `pos`: finds the empty line, canonicalising each name.
// `afterHeaderLine`: the line before `pos` was a header line, which a folded line continues.
Section ScanSection(std::span<char> buffer, std::size_t pos, bool afterHeaderLine = false) {
    const std::string_view bytes(buffer.data(), buffer.size());
    const auto partial = [&pos, &afterHeaderLine] {
        return Section{ParseStatus::Partial, pos, afterHeaderLine};
    };
    for (;;) {
        bool more = false;
        if (AtEmptyLine(bytes, pos, more)) {
            return {ParseStatus::Complete, pos + (bytes[pos] == '\n' ? 1 : 2)};
        }
        if (more) {
            return partial();
        }
        const std::size_t lf = bytes.find('\n', pos);
        if (lf == npos) {
            return partial();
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
                return {ParseStatus::Error, pos};
            }
            return partial();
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

// The names a Trailer line announces are checked and canonicalised in place, which a failure's
// snippet shows; nothing keeps them.
void CheckTrailerList(std::span<char> buffer, std::string_view value, LineFault& other) {
    ForEachListItem(value, [&](std::string_view name) {
        if (name.empty() || IsForbiddenTrailer(name)) {
            if (!other.set) {
                other = {true, FailureReason::ForbiddenTrailer, {}, {}};
            }
            return;
        }
        CanonicalizeHeaderName(buffer.subspan(name.data() - buffer.data(), name.size()));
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
        switch (ClassifyHeaderName(field.name)) {
        case SpecialHeader::Host:
            request.host = field.value;
            break;
        case SpecialHeader::UserAgent:
            break;
        case SpecialHeader::ContentType:
            request.contentType = field.value;
            break;
        case SpecialHeader::ContentLength: {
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
        case SpecialHeader::TransferEncoding:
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
        case SpecialHeader::Connection:
            if (field.value == "close") {
                request.connectionClose = true;
            } else {
                request.connectionClose = false;
                request.headers.push_back(field);
            }
            break;
        case SpecialHeader::Trailer:
            CheckTrailerList(buffer, field.value, otherFault);
            break;
        case SpecialHeader::ContentEncoding:
            request.hasContentEncoding = true;
            request.headers.push_back(field);
            break;
        case SpecialHeader::None:
            request.headers.push_back(field);
            break;
        }
    }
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
    return section.status == ParseStatus::Error ? &nameFault : nullptr;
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

void RebaseRequest(HttpRequest& request, const char* from, std::size_t length, const char* to) {
    for (std::string_view* view :
         {&request.method, &request.target, &request.protocol, &request.host, &request.contentType,
          &request.contentLengthText}) {
        Rebase(*view, from, length, to);
    }
    RebaseHeaders(request, 0, from, length, to);
}

} // namespace

ParseResult ParseRequestHead(std::span<char> bytes, HttpRequest& request) {
    HeadScan scan;
    return ParseRequestHead(bytes, request, scan);
}

ParseResult ParseRequestHead(std::span<char> bytes, HttpRequest& request, HeadScan& scan) {
    const std::string_view buffered(bytes.data(), bytes.size());
    const RequestLine line = ScanRequestLine(buffered);
    if (line.status == ParseStatus::Partial) {
        return {};
    }
    if (line.status == ParseStatus::Error) {
        return Refused(buffered, FailureText(line.fault, {FailureArg::Bytes(buffered)}));
    }
    // The header lines already found complete are not scanned again.
    const bool resumed = scan.resumeAt > line.next;
    const Section section =
        ScanSection(bytes, resumed ? scan.resumeAt : line.next, resumed && scan.afterHeaderLine);
    if (section.status == ParseStatus::Partial) {
        scan = {section.end, section.afterHeaderLine};
        return {};
    }
    scan = {};
    request.method = line.method;
    request.target = line.target;
    request.protocol = line.protocol;
    request.http11 = line.protocol == "HTTP/1.1";
    LineFault keyFault;
    LineFault otherFault;
    ApplyHeadLines(bytes, line.next, section.end, request, keyFault, otherFault);
    const LineFault nameFault{true, FailureReason::InvalidHeaderName, {}, {}};
    if (const LineFault* fault = RankFaults(keyFault, otherFault, section, nameFault)) {
        request.connectionClose = true;
        return Refused(buffered, ReasonText(*fault));
    }
    if (request.contentLength < 0) {
        request.contentLengthText = {};
    }
    // An older-protocol client keeps its connection only when it asked for that.
    if (!request.http11 && !request.connectionClose &&
        !HasToken(request.Header("Connection"), "keep-alive")) {
        request.connectionClose = true;
    }
    return {ParseStatus::Complete, section.end, {}};
}

ParseResult ParseTrailerSection(std::span<char> bytes, HttpRequest& request) {
    const Section section = ScanSection(bytes, 0);
    if (section.status == ParseStatus::Partial) {
        return {};
    }
    LineFault keyFault;
    HeaderField field;
    std::size_t pos = 0;
    while (TakeHeaderLine(bytes, pos, section.end, field)) {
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
        return Refused({bytes.data(), bytes.size()}, ReasonText(*fault));
    }
    return {ParseStatus::Complete, section.end, {}};
}

void RelocateHead(HttpRequest& request, std::string_view head, std::size_t trailerRoom) {
    request.headCopy.reserve(head.size() + trailerRoom);
    request.headCopy.assign(head);
    RebaseRequest(request, head.data(), head.size(), request.headCopy.data());
}

void KeepTrailerSection(HttpRequest& request, std::string_view section, std::size_t firstTrailer) {
    std::string& copy = request.headCopy;
    const std::size_t offset = copy.size();
    if (offset + section.size() > copy.capacity()) {
        // More than RelocateHead made room for: move what the copy holds first, so the views
        // into it follow.
        std::string grown;
        grown.reserve(offset + section.size());
        grown.assign(copy);
        RebaseRequest(request, copy.data(), offset, grown.data());
        copy.swap(grown);
    }
    copy.append(section);
    RebaseHeaders(request, firstTrailer, section.data(), section.size(), copy.data() + offset);
}

} // namespace portico::http
