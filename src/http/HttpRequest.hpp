#pragma once
// The parsed request of one connection. Head fields are views into the connection's input
// buffer, or into headCopy when the body had to be read through that buffer (chunked), valid
// until the next request is read; the body is owned. Reset between requests keeps vector and
// string capacity, so a warm keep-alive connection reads requests without allocating.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portico::http {

struct HeaderField {
    std::string_view name;
    std::string_view value;
};

inline constexpr std::int64_t kChunkedBody = -1;
inline constexpr std::int64_t kNoBody = -2;

struct HttpRequest {
    std::string_view method;
    std::string_view target;
    std::string_view protocol;
    bool http11 = false;
    std::string_view host;
    std::string_view contentType;
    std::int64_t contentLength = kNoBody; // >= 0 known length, kChunkedBody, kNoBody
    std::string_view contentLengthText;   // the Content-Length value, only for a known length
    bool connectionClose = false;
    bool hasContentEncoding = false;
    std::vector<HeaderField> headers; // every other header line, in order, duplicates kept
    std::string body;
    // The head and trailer bytes of a chunked request. Its chunks pass through the input buffer
    // and would overwrite the head there, so the reader moves the head here first and rebases
    // every view. Reserved once for a head plus a trailer section, so appending the trailer
    // never reallocates under the head's views.
    std::string headCopy;

    // The value of the first other header with exactly this canonical name, or empty.
    std::string_view Header(std::string_view canonicalName) const {
        for (const auto& field : headers) {
            if (field.name == canonicalName) {
                return field.value;
            }
        }
        return {};
    }

    void Reset() {
        method = target = protocol = host = contentType = contentLengthText = {};
        http11 = false;
        contentLength = kNoBody;
        connectionClose = false;
        hasContentEncoding = false;
        headers.clear();
        // A connection that once received a large body should not keep megabytes for life.
        if (body.capacity() > kRetainedBodyCapacity) {
            std::string().swap(body);
        } else {
            body.clear();
        }
        headCopy.clear();
    }

    static constexpr std::size_t kRetainedBodyCapacity = std::size_t{64} * 1024;
};

} // namespace portico::http
