#pragma once
// Why a request could not be read. The kind decides the status of the answer (the connection
// error mapper); the text is what a 400 answer carries as its body.

#include <string>
#include <system_error>

namespace portico::server {

enum class FailureKind {
    None,
    ClosedQuietly, // the client ended the stream before a request (or sent only empty lines)
    HeadTooLarge,  // the head or trailer section does not fit the input buffer: 431
    BodyTooLarge,  // the body exceeds maxBodyBytes: 413
    Socket,        // reading failed: 502 (usually lost)
    Malformed,     // anything else: 400 with the text
};

struct RequestFailure {
    FailureKind kind = FailureKind::None;
    std::string text;
    std::error_code socketError;

    bool Failed() const {
        return kind != FailureKind::None;
    }
};

} // namespace portico::server
