/*
 * Turns a failure reason and its arguments into the RequestFailure value that the reader reports.
 * FailureFormat supplies the wording, FailureText fills its placeholders from left to right, and
 * Malformed wraps the result with its kind. HeadFailure goes through the same path, taking a
 * reason already turned into text and setting it inside a second wording together with a shortened
 * view of the buffer. Socket and quiet-close failures bypass the table and keep the system error
 * code instead.
 */
#include "http/RequestFailure.hpp"

#include "http/Quote.hpp"

namespace portico::http {
namespace {

std::string_view FailureFormat(FailureReason reason) {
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
    // Reached only by a value outside the enumerators; the empty format then gives an empty text.
    return {};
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
        // Each end is quoted on its own, so a 401-byte buffer shows bytes 0-199 and 201-400 as two
        // quoted strings joined by dots. A UTF-8 character split by a cut has its stray bytes
        // escaped as \xNN.
        AppendQuoted(out, buffered.substr(0, kEnd));
        out += "...";
        AppendQuoted(out, buffered.substr(buffered.size() - kEnd));
    }
    return out;
}

} // namespace

std::string FailureText(FailureReason reason, std::initializer_list<FailureArg> args) {
    const std::string_view format = FailureFormat(reason);
    std::string out;
    const auto* next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A percent sign stays literal when it ends the format or no argument is left. Surplus
        // arguments are ignored.
        if (format[i] != '%' || i + 1 == format.size() || next == args.end()) {
            out.push_back(format[i]);
            continue;
        }
        // Skips the verb letter without checking it, so arguments must come in the order of the
        // placeholders. Inserted text is never scanned again: a percent sign sent by the client
        // cannot consume an argument.
        ++i;
        const FailureArg& arg = *next++;
        switch (arg.form) {
        case FailureArg::Form::Text:
            out += arg.text;
            break;
        case FailureArg::Form::Bytes:
            AppendQuoted(out, arg.text);
            break;
        case FailureArg::Form::Byte:
            AppendQuotedByte(out, arg.byte);
            break;
        case FailureArg::Form::Count:
            out += std::to_string(arg.count);
            break;
        }
    }
    return out;
}

RequestFailure Malformed(FailureReason reason, std::initializer_list<FailureArg> args) {
    return {FailureKind::Malformed, FailureText(reason, args), {}};
}

RequestFailure HeadFailure(std::string_view buffered, std::string_view reasonText) {
    // The count is the full buffer size, even when the snippet is shortened. The snippet is a
    // temporary that the argument only views; it lives until this full expression ends, by which
    // time Malformed has copied it into the text.
    return Malformed(FailureReason::HeadFailure,
                     {FailureArg::Text("request"), FailureArg::Text(reasonText),
                      FailureArg::Count(buffered.size()), FailureArg::Text(Snippet(buffered))});
}

RequestFailure SocketFailure(std::error_code error) {
    return {FailureKind::Socket, error.message(), error};
}

RequestFailure ClosedQuietly(std::error_code error) {
    return {FailureKind::ClosedQuietly, {}, error};
}

} // namespace portico::http
