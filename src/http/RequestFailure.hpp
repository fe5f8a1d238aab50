#pragma once
// Why a request could not be read. The kind decides the status of the answer (the connection
// error mapper); the text is what a 400 answer carries as its body. Every wording the reader
// reports comes from the one table in RequestFailure.cpp, filled by the builders below; nothing
// else spells those texts.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace portico::http {

enum class FailureKind {
    None,
    // The client ended the stream before a request (or sent only empty lines), or the answers
    // still waiting to go out could not be flushed: close without answering.
    ClosedQuietly,
    HeadTooLarge,  // the head or trailer section does not fit the input buffer: 431
    BodyTooLarge,  // the body exceeds maxBodyBytes: 413
    Socket,        // reading failed: 502 (usually lost)
    MethodRefused, // a method other than GET and HEAD, when the settings take only those: 405
    Malformed,     // anything else: 400 with the text
};

// How reading a request ended; Failed() tells whether it did not succeed.
struct RequestFailure {
    FailureKind kind = FailureKind::None;
    std::string text;
    std::error_code socketError;

    bool Failed() const {
        return kind != FailureKind::None;
    }
};

// The reasons a head or body is refused. Their texts have placeholders, filled in order from a
// builder's arguments: %s a text as it is, %w the text of an enclosed failure, %d a count, %q
// bytes (or one byte) in quoted form.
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

// One placeholder's value. The argument decides the form, so the one %q verb serves byte
// strings and single bytes alike.
struct FailureArg {
    enum class Form { Text, Bytes, Byte, Count };
    Form form;
    std::string_view text;
    unsigned char byte = 0;
    std::size_t count = 0;

    static FailureArg Text(std::string_view text) {
        return {Form::Text, text};
    }
    static FailureArg Bytes(std::string_view bytes) {
        return {Form::Bytes, bytes};
    }
    static FailureArg Byte(char byte) {
        return {Form::Byte, {}, static_cast<unsigned char>(byte)};
    }
    static FailureArg Count(std::size_t count) {
        return {Form::Count, {}, 0, count};
    }
};

// The reason's text with its placeholders filled.
std::string FailureText(FailureReason reason, std::initializer_list<FailureArg> args = {});

// A 400 for the reason.
RequestFailure Malformed(FailureReason reason, std::initializer_list<FailureArg> args = {});
// A 400 for a head or trailer section, in the frame that shows `buffered` (every byte received
// and not consumed at that moment) around the reason's text.
RequestFailure HeadFailure(std::string_view buffered, std::string_view reasonText);
RequestFailure SocketFailure(std::error_code error);
RequestFailure ClosedQuietly(std::error_code error);
// A request read whole.
inline RequestFailure NoFailure() {
    return {};
}

} // namespace portico::http
