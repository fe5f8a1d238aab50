#pragma once
// Why a request could not be read. The kind decides the status of the answer (the connection
// error mapper); the text is what a 400 answer carries as its body. Every wording the reader
// reports lives in the one table below; nothing else spells those texts.

#include <string>
#include <string_view>
#include <system_error>

namespace portico::server {

enum class FailureKind {
    None,
    // The client ended the stream before a request (or sent only empty lines), or the answers
    // still waiting to go out could not be flushed: close without answering.
    ClosedQuietly,
    HeadTooLarge, // the head or trailer section does not fit the input buffer: 431
    BodyTooLarge, // the body exceeds maxBodyBytes: 413
    Socket,       // reading failed: 502 (usually lost)
    Malformed,    // anything else: 400 with the text
};

struct RequestFailure {
    FailureKind kind = FailureKind::None;
    std::string text;
    std::error_code socketError;

    bool Failed() const {
        return kind != FailureKind::None;
    }
};

// The reasons a head or body is refused. The placeholders are filled by the reader: %s a text
// as it is, %w the text of an enclosed failure, %d a count, %q bytes (or one byte) in quoted form.
enum class FailureReason {
    HeadFailure,            // the frame around every head and trailer reason
    MissingMethod,          // the request line has no blank, or starts with one
    EmptyRequestUri,        // nothing between the method and the protocol
    InvalidHeaderName,      // a line without a colon, with a colon further on
    InvalidHeaderKey,       // a header name with a blank or tab
    BadContentLength,       // wraps the decimal number's own fault
    ForbiddenTrailer,       // the Trailer header names an empty or forbidden field
    InvalidTrailerKey,      // a trailer name with a blank or tab
    ForbiddenTrailerKey,    // a trailer line for a field that may not come late
    Eof,                    // the stream ended inside a head; also the cause in chunk-size texts
    UnexpectedEof,          // the stream ended inside a body
    EmptyHexNumber,         // a chunk-size line without a hexadecimal digit
    TooLargeHexNumber,      // a chunk size of sixteen or more digits
    MissingChunkCrlf,       // chunk data not followed by CR LF
    ChunkSizeEndNotFound,   // the stream ended before the CR of a chunk-size line
    ChunkSizeEndUnreadable, // the byte after the chunk size's CR could not be read
    ChunkSizeEndUnexpected, // that byte was not the LF
    BadMultipartBody,       // wraps the multipart parser's own fault
};

constexpr std::string_view FailureFormat(FailureReason reason) {
    switch (reason) {
    case FailureReason::HeadFailure:
        return "error when reading %s headers: %w. Buffer size=%d, contents: %s";
    case FailureReason::MissingMethod:
        return "cannot find http request method in %q";
    case FailureReason::EmptyRequestUri:
        return "requestURI cannot be empty in %q";
    case FailureReason::InvalidHeaderName:
        return "invalid header name";
    case FailureReason::InvalidHeaderKey:
        return "invalid header key %q";
    case FailureReason::BadContentLength:
        return "cannot parse Content-Length: %w";
    case FailureReason::ForbiddenTrailer:
        return "contain forbidden trailer";
    case FailureReason::InvalidTrailerKey:
        return "invalid trailer key %q";
    case FailureReason::ForbiddenTrailerKey:
        return "forbidden trailer key %q";
    case FailureReason::Eof:
        return "EOF";
    case FailureReason::UnexpectedEof:
        return "unexpected EOF";
    case FailureReason::EmptyHexNumber:
        return "empty hex number";
    case FailureReason::TooLargeHexNumber:
        return "too large hex number";
    case FailureReason::MissingChunkCrlf:
        return "cannot find crlf at the end of chunk";
    case FailureReason::ChunkSizeEndNotFound:
        // The CR byte itself, not an escape: this wording is fixed byte for byte.
        return "cannot read '\r' char at the end of chunk size: %w";
    case FailureReason::ChunkSizeEndUnreadable:
        return "cannot read %q char at the end of chunk size: %w";
    case FailureReason::ChunkSizeEndUnexpected:
        return "unexpected char %q at the end of chunk size. Expected %q";
    case FailureReason::BadMultipartBody:
        return "cannot read multipart/form-data body: %w";
    }
    return {};
}

} // namespace portico::server
