#pragma once
// Parses a request head, or the trailer section after a chunked body, from bytes already
// received: plain functions that never wait. The head is parsed where it lies: header names are
// canonicalised in place, continuation lines folded in place, and the request's fields view
// those bytes. A partial section consumes nothing, so the caller hands over the same bytes again
// once more have arrived after them.

#include "http/HttpRequest.hpp"
#include "http/RequestFailure.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace portico::http {

enum class ParseStatus {
    Complete, // decided: `consumed` bytes were used
    Partial,  // undecided: more bytes must come after those given
    Error,    // refused, for `failure`
};

struct ParseResult {
    ParseStatus status = ParseStatus::Partial;
    std::size_t consumed = 0;
    RequestFailure failure;
};

// The request line and header lines at the front of `bytes`, up to and including the empty line.
// Complete: the request holds the head's fields, viewing `bytes`. Error: the failure quotes all of
// `bytes`, which should therefore be everything received and not yet consumed. Names are
// canonicalised before the head is known complete, which is harmless to repeat; lines are
// folded, and the request filled, only once it is.
ParseResult ParseRequestHead(std::span<char> bytes, HttpRequest& request);

// How far a partial head has been scanned: the header lines before `resumeAt` are complete
// (their names already canonicalised), so a later call with more bytes after the same ones
// scans only what follows. Offsets count from the head's first byte.
struct HeadScan {
    std::size_t resumeAt = 0;
    // The line before `resumeAt` is a header line, which a folded line would continue.
    bool afterHeaderLine = false;
};
// The same, resuming where `scan` says the previous call with fewer bytes stopped, and leaving
// in it where this one stopped. A decided head resets it.
ParseResult ParseRequestHead(std::span<char> bytes, HttpRequest& request, HeadScan& scan);

// The header lines after a chunked body's last chunk, up to and including the empty line.
// Complete: each allowed line is appended to the request's headers, viewing `bytes`.
ParseResult ParseTrailerSection(std::span<char> bytes, HttpRequest& request);

// Moves a complete head out of the input buffer into the request's head copy and points the
// request's fields there, before a chunked body passes through that buffer and overwrites it.
// Reserves room for a trailer section of up to `trailerRoom` bytes as well, so keeping one never
// moves the head again.
void RelocateHead(HttpRequest& request, std::string_view head, std::size_t trailerRoom);

// Appends a parsed trailer section to the head copy and points the headers it added (those from
// `firstTrailer` on) there.
void KeepTrailerSection(HttpRequest& request, std::string_view section, std::size_t firstTrailer);

} // namespace portico::http
