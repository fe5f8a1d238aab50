#pragma once
// A parsed request as one line of text, so a table of cases can compare everything the parser
// filled in at once. Only what was filled in is shown: a trailer section fills headers alone.

#include "http/HttpRequest.hpp"

#include <string>
#include <string_view>

namespace portico::http {

inline std::string DescribeRequest(const HttpRequest& request) {
    std::string out;
    if (!request.method.empty()) {
        out = std::string(request.method) + " " + std::string(request.target) + " " +
              std::string(request.protocol) + (request.http11 ? " (1.1)" : " (1.0)") +
              " len=" + std::to_string(request.contentLength) +
              " close=" + (request.connectionClose ? "1" : "0");
    }
    const auto add = [&](std::string_view label, std::string_view value) {
        if (!value.empty()) {
            out += " " + std::string(label) + "=" + std::string(value);
        }
    };
    add("host", request.host);
    add("ct", request.contentType);
    add("lentext", request.contentLengthText);
    if (request.hasContentEncoding) {
        out += " enc";
    }
    for (const auto& field : request.headers) {
        out += " [" + std::string(field.name) + ": " + std::string(field.value) + "]";
    }
    add("body", request.body);
    return out;
}

} // namespace portico::http
