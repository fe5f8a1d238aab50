#include "http/ConnectionErrorMapper.hpp"

#include <asio/error.hpp>

namespace portico::http {

ConnectionError MapConnectionFailure(const RequestFailure& failure) {
    switch (failure.kind) {
    case FailureKind::HeadTooLarge:
        return {431, "Request Header Fields Too Large"};
    case FailureKind::Socket:
        if (failure.socketError == asio::error::timed_out ||
            failure.socketError == std::errc::timed_out) {
            return {408, "Request Timeout"};
        }
        return {502, "Bad Gateway"};
    case FailureKind::BodyTooLarge:
        return {413, "Request Entity Too Large"};
    case FailureKind::MethodRefused:
        return {405, "Method Not Allowed"};
    default:
        break;
    }
    // A plain substring test, so a client can provoke it with the bytes it sends; kept because
    // the answer's status is all it changes.
    if (failure.text.find("timeout") != std::string::npos) {
        return {408, "Request Timeout"};
    }
    return {400, failure.text};
}

} // namespace portico::http
