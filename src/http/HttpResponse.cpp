/*
 * Builds up one answer, keeping its body to one source, either owned bytes or a stream. SetHeader
 * sorts special names into their own members or drops them and lists the others; AppendToHeader
 * extends a listed value and otherwise hands over to SetHeader. Content-Length headers and body
 * streams both go through SetContentLength, which looks at the status, so the status has to be set
 * before them. CloseStream is the one place where a held stream ends, reached from the body
 * setters, Reset and the destructor.
 */
#include "http/HttpResponse.hpp"

#include "http/Ascii.hpp"
#include "http/Decimal.hpp"

#include <algorithm>
#include <charconv>
#include <span>

namespace portico::http {

namespace {

// Status 0, meaning not yet set, is not in these ranges, so a length given before the status is
// kept.
bool LengthIsIgnoredFor(int status) {
    return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

// A line break in a header value would start a new head line: each becomes a blank. Values
// nearly never hold one, and looking for one is cheaper than rewriting each byte.
void BlankLineBreaks(std::span<char> value) {
    const std::string_view text(value.data(), value.size());
    if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos) {
        return;
    }
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

} // namespace

void CanonicalizeHeaderName(std::span<char> name) {
    // The flag follows the character just handled, so "x-FORWARDED-for" becomes "X-Forwarded-For"
    // in one pass, in place and with its length unchanged.
    bool upper = true;
    for (char& c : name) {
        c = upper ? UpperAscii(c) : LowerAscii(c);
        upper = c == '-';
    }
}

std::string CanonicalHeaderName(std::string_view name) {
    std::string result(name);
    CanonicalizeHeaderName(result);
    return result;
}

HttpResponse::~HttpResponse() {
    CloseStream();
}

void HttpResponse::SetContentType(std::string_view type) {
    contentType_.assign(type);
}

void HttpResponse::SetHeader(std::string_view rawName, std::string_view rawValue) {
    // Assigning into a spare entry reuses its capacity; the name and value are built there.
    if (headerCount_ == headers_.size()) {
        headers_.emplace_back();
    }
    // This is the entry just past the counted ones. It joins the answer only when headerCount_ is
    // raised at the end, so each early return below leaves it spare. The reference is taken after
    // the list may have grown, because growth would leave it dangling.
    auto& scratch = headers_[headerCount_];
    scratch.first.assign(rawName);
    if (normalizeHeaderNames_) {
        CanonicalizeHeaderName(scratch.first);
    }
    scratch.second.assign(rawValue);
    BlankLineBreaks(scratch.second);
    const std::string_view name = scratch.first;
    const std::string_view value = scratch.second;

    // The special names are told apart by their first letter and length before comparing.
    switch (LowerAscii(name.empty() ? '\0' : name.front())) {
    case 'c':
        if (EqualsIgnoringCase(name, "Content-Type")) {
            contentType_.assign(value);
            return;
        }
        if (EqualsIgnoringCase(name, "Content-Length")) {
            const DecimalResult parsed = ParseDecimal(value);
            // A value that does not parse is dropped, and the earlier length stays.
            if (parsed.error == DecimalError::None) {
                SetContentLength(parsed.value);
            }
            return;
        }
        if (EqualsIgnoringCase(name, "Content-Encoding")) {
            contentEncoding_.assign(value);
            return;
        }
        if (EqualsIgnoringCase(name, "Connection")) {
            // Only the exact value "close" is kept as the flag alone; another value, such as
            // "keep-alive", clears the flag and is then stored like an ordinary header.
            if (value == "close") {
                connectionClose_ = true;
                return;
            }
            connectionClose_ = false;
        }
        break;
    case 'd':
        if (EqualsIgnoringCase(name, "Date")) {
            return;
        }
        break;
    case 's':
        if (EqualsIgnoringCase(name, "Server")) {
            serverName_.assign(value);
            return;
        }
        break;
    case 't':
        if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
            return;
        }
        break;
    default:
        break;
    }

    // The comparison is exact, so with normalising off "X-Id" and "x-id" are two entries. Swapping
    // instead of copying hands the old value's buffer to the spare entry.
    for (std::size_t i = 0; i < headerCount_; ++i) {
        if (headers_[i].first == name) {
            headers_[i].second.swap(scratch.second);
            return;
        }
    }
    ++headerCount_;
}

void HttpResponse::AppendToHeader(std::string_view name, std::string_view value) {
    const std::string canonical =
        normalizeHeaderNames_ ? CanonicalHeaderName(name) : std::string(name);
    for (std::size_t i = 0; i < headerCount_; ++i) {
        std::string& current = headers_[i].second;
        if (headers_[i].first != canonical) {
            continue;
        }
        if (current.empty()) {
            SetHeader(canonical, value);
            return;
        }
        const std::string_view text = current;
        // Only a whole token counts as present. "GET" is found in "TARGET, PUT" at 3, but an 'R'
        // stands before it, so it is appended; in "PUT, GET" it is found at 5, after a blank and
        // up to the end.
        bool present = text == value;
        for (std::size_t at = text.find(value); !present && at != std::string_view::npos;
             at = text.find(value, at + 1)) {
            const std::size_t end = at + value.size();
            const bool blankBefore = at > 0 && text[at - 1] == ' ';
            const bool commaAfter = end < text.size() && text[end] == ',';
            present = (at == 0 && commaAfter) || (blankBefore && end == text.size()) ||
                      (blankBefore && commaAfter);
        }
        if (!present) {
            // The same line-break rule as SetHeader: an appended token must not start a new
            // head line.
            const std::size_t start = current.size() + 2;
            current.append(", ").append(value);
            BlankLineBreaks(std::span<char>(current).subspan(start));
        }
        return;
    }
    // Names that SetHeader keeps out of the list, such as Content-Type, end up here too, so their
    // value is replaced, not extended.
    SetHeader(canonical, value);
}

std::string_view HttpResponse::Header(std::string_view canonicalName) const {
    for (std::size_t i = 0; i < headerCount_; ++i) {
        if (headers_[i].first == canonicalName) {
            return headers_[i].second;
        }
    }
    return {};
}

// The length is not derived from the bytes; contentLength_ stays as it was.
void HttpResponse::SetBody(std::string_view bytes) {
    CloseStream();
    body_.assign(bytes);
}

// Takes over the stream, closing the one held before. Under a status that ignores lengths, the
// stream is kept but declaredLength is not.
void HttpResponse::SetBodyStream(std::unique_ptr<BodyStream> stream, std::int64_t declaredLength) {
    body_.clear();
    CloseStream();
    stream_ = std::move(stream);
    SetContentLength(declaredLength);
}

void HttpResponse::SetContentLength(std::int64_t length) {
    if (LengthIsIgnoredFor(status_)) {
        return;
    }
    contentLength_ = length;
    contentLengthText_.clear();
    // A negative length is recorded as a number but has no text.
    if (length < 0) {
        return;
    }
    // The largest 64-bit value has 19 digits, so this fits. to_chars writes no terminator, hence
    // the end pointer.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), length).ptr;
    contentLengthText_.assign(digits, end);
    const auto* first = headers_.data();
    const auto* last = first + headerCount_;
    const auto* found = std::find_if(first, last, [](const auto& entry) {
        return EqualsIgnoringCase(entry.first, "Transfer-Encoding");
    });
    if (found != last) {
        const auto index = static_cast<std::size_t>(found - first);
        std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(index),
                    headers_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                    headers_.begin() + static_cast<std::ptrdiff_t>(headerCount_));
        --headerCount_;
    }
}

void HttpResponse::ResetBody() {
    body_.clear();
    CloseStream();
}

// Close runs before the object is destroyed; a second call finds a null pointer and does nothing.
void HttpResponse::CloseStream() {
    if (stream_) {
        stream_->Close();
        stream_.reset();
    }
}

// normalizeHeaderNames_ is left as set, so it carries over to the next request, and the list
// entries stay as spares.
void HttpResponse::Reset() {
    CloseStream();
    status_ = 0;
    contentType_.clear();
    contentEncoding_.clear();
    contentLength_ = 0;
    contentLengthText_.clear();
    serverName_.clear();
    headerCount_ = 0;
    connectionClose_ = false;
    skipBody_ = false;
    suppressDefaultType_ = false;
    body_.clear();
}

} // namespace portico::http
