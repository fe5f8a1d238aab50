#include "http/ResponseWriter.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace portico::http {

namespace {

constexpr int kFirstPhrase = 100;
constexpr int kLastPhrase = 511;
constexpr std::string_view kUnknownStatus = "Unknown Status Code";

using PhraseTable = std::array<std::string_view, kLastPhrase - kFirstPhrase + 1>;

constexpr PhraseTable MakePhraseTable() {
    struct Row {
        int code;
        std::string_view phrase;
    };
    // 306 and 425 are deliberately absent: their status lines read "Unknown Status Code".
    constexpr Row rows[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    PhraseTable table{};
    for (auto& phrase : table) {
        phrase = kUnknownStatus;
    }
    for (const Row& row : rows) {
        table[static_cast<std::size_t>(row.code - kFirstPhrase)] = row.phrase;
    }
    return table;
}

constexpr PhraseTable kPhrases = MakePhraseTable();

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

bool BodyIsWithheld(const HttpResponse& response) {
    const int status = response.EffectiveStatus();
    return response.SkipBody() || (status >= 100 && status <= 199) || status == 204 ||
           status == 304;
}

// Copies all of `bytes` into the output buffer if it has room for them, as it may grow;
// false, with nothing copied, when it has not.
bool PutIfRoom(OutputBuffer& output, std::string_view bytes) {
    if (!output.MakeRoom(bytes.size())) {
        return false;
    }
    output.Put(bytes);
    return true;
}

// Copies all of `bytes` into the output buffer, writing the buffer out each time it fills.
platform::Task<std::error_code> PutAll(ResponseSink& sink, std::string_view bytes) {
    OutputBuffer& output = sink.Output();
    // Growing the buffer rather than flushing keeps earlier answers and this one together.
    output.MakeRoom(bytes.size());
    for (;;) {
        bytes.remove_prefix(output.Put(bytes));
        if (bytes.empty()) {
            co_return std::error_code{};
        }
        if (const std::error_code error = co_await sink.FlushOutput()) {
            co_return error;
        }
    }
}

// Reads the stream's content straight into the free part of the output buffer.
platform::Task<std::error_code> CopyThroughBuffer(ResponseSink& sink, BodyStream& stream,
                                                  std::int64_t length) {
    OutputBuffer& output = sink.Output();
    // With room for all of it the content is read in one piece and leaves with what the
    // buffer already holds.
    output.MakeRoom(static_cast<std::size_t>(length));
    std::int64_t offset = 0;
    while (offset < length) {
        std::span<char> space = output.FreeSpace();
        if (space.empty()) {
            if (const std::error_code error = co_await sink.FlushOutput()) {
                co_return error;
            }
            space = output.FreeSpace();
        }
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(space.size()), length - offset));
        const platform::Result<std::size_t> read = stream.ReadAt(offset, space.first(wanted));
        if (!read) {
            co_return read.Error();
        }
        if (*read == 0) {
            // The content ended before its declared length: the client would wait forever for
            // the rest, so the answer fails and the connection ends.
            co_return asio::error::make_error_code(asio::error::eof);
        }
        output.Commit(*read);
        offset += static_cast<std::int64_t>(*read);
    }
    co_return std::error_code{};
}

platform::Task<std::error_code> FlushThenCopy(ResponseSink& sink, BodyStream& stream,
                                              std::int64_t length) {
    if (const std::error_code error = co_await sink.FlushOutput()) {
        co_return error;
    }
    co_return co_await CopyThroughBuffer(sink, stream, length);
}

// Picks how a stream body travels. Not a coroutine itself: it hands back the one operation
// that does the work, so the answer costs one coroutine frame fewer. Every way reads the file
// at the moment it sends, and the count each read returns says where the file ends now: a
// file that shrank since its size was recorded ends the answer short, never padded. A small
// file's shortened answer goes nowhere, with everything buffered before it; a larger one
// leaves its head and the bytes the file still holds.
platform::Task<std::error_code> SendStream(ResponseSink& sink, BodyStream& stream,
                                           std::int64_t length) {
    const platform::File* file = stream.TransmitSource();
    if (length <= kLargestBufferedStream) {
        if (file != nullptr && sink.SendsFileBytes(length)) {
            return sink.SendFileBytes(*file, length);
        }
        return CopyThroughBuffer(sink, stream, length);
    }
    if (file != nullptr) {
        // The head still waiting in the buffer travels with the file's first bytes.
        return sink.TransmitFile(*file, length);
    }
    return FlushThenCopy(sink, stream, length);
}

// A byte body that is sent, or withheld but not empty, announces its own length.
void SettleContentLength(HttpResponse& response) {
    if (!response.Stream() && (!BodyIsWithheld(response) || !response.Body().empty())) {
        // A withheld empty body keeps the length set before: that is how HEAD of a file
        // announces the file's size.
        response.SetContentLength(static_cast<std::int64_t>(response.Body().size()));
    }
}

// Hands `put` the head's text piece by piece, in order. The head is walked twice, once to add
// up its size and once to copy it into place: appending some twenty pieces to a string one by
// one, each append checking its capacity, cost more than the copying itself.
template <typename Put>
void ForEachHeadPiece(const HttpResponse& response, const ServiceSettings& settings,
                      std::string_view date, std::string_view status, Put&& put) {
    const auto line = [&put](std::string_view name, std::string_view value) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    };
    put("HTTP/1.1 ");
    put(status);
    put(" ");
    put(ReasonPhrase(response.EffectiveStatus()));
    put("\r\n");

    const std::string_view server = response.ServerName().empty()
                                        ? std::string_view(settings.serverName)
                                        : response.ServerName();
    if (!server.empty()) {
        line("Server", server);
    }
    if (settings.sendDateHeader) {
        line("Date", date);
    }
    if (response.ContentLength() != 0 || !response.ContentType().empty()) {
        if (!response.ContentType().empty()) {
            line("Content-Type", response.ContentType());
        } else if (!response.SuppressDefaultType() && settings.sendDefaultContentType) {
            line("Content-Type", kDefaultContentType);
        }
    }
    if (!response.ContentEncoding().empty()) {
        line("Content-Encoding", response.ContentEncoding());
    }
    if (!response.ContentLengthText().empty()) {
        line("Content-Length", response.ContentLengthText());
    }
    for (const auto& [name, value] : response.OtherHeaders()) {
        if (settings.sendDateHeader && name == "Date") {
            continue;
        }
        line(name, value);
    }
    if (response.ConnectionClose()) {
        put("Connection: close\r\n");
    }
    put("\r\n");
}

// A head measured before it is written: its status code's digits and its size in bytes.
struct MeasuredHead {
    std::string_view Status() const {
        return {status, statusLength};
    }
    char status[16];
    std::size_t statusLength;
    std::size_t size;
};

// Settles the content length, then adds up the head's size.
MeasuredHead MeasureHead(HttpResponse& response, const ServiceSettings& settings,
                         std::string_view date) {
    SettleContentLength(response);
    MeasuredHead head{};
    const auto digitsEnd =
        std::to_chars(std::begin(head.status), std::end(head.status), response.EffectiveStatus())
            .ptr;
    head.statusLength = static_cast<std::size_t>(digitsEnd - head.status);
    ForEachHeadPiece(response, settings, date, head.Status(),
                     [&head](std::string_view piece) { head.size += piece.size(); });
    return head;
}

// Copies the head to `into`, which has room for its measured size.
void WriteHead(const HttpResponse& response, const ServiceSettings& settings, std::string_view date,
               const MeasuredHead& head, char* into) {
    ForEachHeadPiece(response, settings, date, head.Status(), [&into](std::string_view piece) {
        std::memcpy(into, piece.data(), piece.size());
        into += piece.size();
    });
}

// Puts the head into the output buffer if it has room for the head and `followedBy` more
// bytes, as it may grow; false, with the buffer unchanged, when it has not.
bool PutHeadIfRoom(HttpResponse& response, const ServiceSettings& settings, std::string_view date,
                   OutputBuffer& output, std::size_t followedBy) {
    const MeasuredHead head = MeasureHead(response, settings, date);
    if (!output.MakeRoom(head.size + followedBy)) {
        return false;
    }
    WriteHead(response, settings, date, head, output.FreeSpace().data());
    output.Commit(head.size);
    return true;
}

} // namespace

bool ResponseSink::SendsFileBytes(std::int64_t /*count*/) {
    return false;
}

platform::Task<std::error_code> ResponseSink::SendFileBytes(const platform::File& /*file*/,
                                                            std::int64_t /*count*/) {
    // Never asked for by a sink whose SendsFileBytes says no.
    co_return asio::error::make_error_code(asio::error::operation_not_supported);
}

std::string_view ReasonPhrase(int status) {
    if (status < kFirstPhrase || status > kLastPhrase) {
        return kUnknownStatus;
    }
    return kPhrases[static_cast<std::size_t>(status - kFirstPhrase)];
}

void BuildResponseHead(HttpResponse& response, const ServiceSettings& settings,
                       std::string_view date, std::string& head) {
    const MeasuredHead measured = MeasureHead(response, settings, date);
    head.resize(measured.size);
    WriteHead(response, settings, date, measured, head.data());
}

bool SerializeIntoBuffer(HttpResponse& response, const ServiceSettings& settings,
                         std::string_view date, OutputBuffer& output) {
    if (response.Stream() != nullptr) {
        return false;
    }
    const std::string_view body = BodyIsWithheld(response) ? std::string_view{} : response.Body();
    if (!PutHeadIfRoom(response, settings, date, output, body.size())) {
        return false;
    }
    output.Put(body);
    return true;
}

platform::Task<std::error_code> SerializeResponse(HttpResponse& response,
                                                  const ServiceSettings& settings,
                                                  std::string_view date, ResponseSink& sink) {
    std::error_code error;
    if (!PutHeadIfRoom(response, settings, date, sink.Output(), 0)) {
        std::string& head = sink.HeadScratch();
        BuildResponseHead(response, settings, date, head);
        error = co_await PutAll(sink, head);
    }

    if (BodyStream* stream = response.Stream()) {
        if (!error && !BodyIsWithheld(response)) {
            error = co_await SendStream(sink, *stream, response.ContentLength());
        }
        // The stream's claim on its file is given back whether or not the copy succeeded.
        response.CloseStream();
        co_return error;
    }
    if (!error && !BodyIsWithheld(response) && !PutIfRoom(sink.Output(), response.Body())) {
        error = co_await PutAll(sink, response.Body());
    }
    co_return error;
}

} // namespace portico::http
