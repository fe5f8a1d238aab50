#pragma once
// The answer that dispatch and the file service fill in for one request. Its operations are the
// only way to change it, so the header rules (canonical names, the special names, the length
// rules) hold for every answer. Reset keeps string and list capacity for the next request.

#include "http/BodyStream.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portico::http {

// First byte and every byte after a hyphen upper case, every other ASCII letter lower case.
void CanonicalizeHeaderName(std::span<char> name);
std::string CanonicalHeaderName(std::string_view name);

class HttpResponse {
  public:
    HttpResponse() = default;
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    void SetStatus(int code) {
        status_ = code;
    }
    // The code as set; 0 (never set) is written as 200.
    int Status() const {
        return status_;
    }
    int EffectiveStatus() const {
        return status_ < 1 ? 200 : status_;
    }

    void SetContentType(std::string_view type);
    std::string_view ContentType() const {
        return contentType_;
    }

    // Canonicalises the name (when enabled), replaces CR and LF in the value by blanks, then
    // applies the special names: Content-Type, Content-Length, Content-Encoding, Connection,
    // Date, Server, Transfer-Encoding; any other name replaces its first entry or is appended.
    void SetHeader(std::string_view name, std::string_view value);

    // Adds a token to a comma-separated header (the Allow list) unless it is already there.
    void AppendToHeader(std::string_view name, std::string_view value);

    // The first other header with exactly this canonical name, or empty.
    std::string_view Header(std::string_view canonicalName) const;

    void SetBody(std::string_view bytes);
    void SetBodyStream(std::unique_ptr<BodyStream> stream, std::int64_t declaredLength);
    void SetContentLength(std::int64_t length);
    void ResetBody();

    void SetSkipBody() {
        skipBody_ = true;
    }
    void SetConnectionClose() {
        connectionClose_ = true;
    }
    void SetSuppressDefaultType() {
        suppressDefaultType_ = true;
    }
    void SetNormalizeHeaderNames(bool on) {
        normalizeHeaderNames_ = on;
    }

    // Every member back to its default; a stream still held is closed.
    void Reset();

    // Read by the serializer and the connection service.
    std::string_view ContentEncoding() const {
        return contentEncoding_;
    }
    std::int64_t ContentLength() const {
        return contentLength_;
    }
    std::string_view ContentLengthText() const {
        return contentLengthText_;
    }
    std::string_view ServerName() const {
        return serverName_;
    }
    std::span<const std::pair<std::string, std::string>> OtherHeaders() const {
        return {headers_.data(), headerCount_};
    }
    bool ConnectionClose() const {
        return connectionClose_;
    }
    bool SkipBody() const {
        return skipBody_;
    }
    bool SuppressDefaultType() const {
        return suppressDefaultType_;
    }
    std::string_view Body() const {
        return body_;
    }
    BodyStream* Stream() const {
        return stream_.get();
    }
    // Closes and drops the stream once its content has been copied.
    void CloseStream();

  private:
    int status_ = 0;
    std::string contentType_;
    std::string contentEncoding_;
    std::int64_t contentLength_ = 0;
    std::string contentLengthText_;
    std::string serverName_;
    // Entries past headerCount_ are spare: kept so their strings' capacity is reused.
    std::vector<std::pair<std::string, std::string>> headers_;
    std::size_t headerCount_ = 0;
    bool connectionClose_ = false;
    bool skipBody_ = false;
    bool suppressDefaultType_ = false;
    bool normalizeHeaderNames_ = true;
    std::string body_;
    std::unique_ptr<BodyStream> stream_;
};

} // namespace portico::http
