#pragma once
// The one error value of request handling: a status code and the message that becomes the body
// of the plain-text answer. Route handlers return it; only the ErrorResponder turns it into bytes.

#include <string>
#include <utility>

namespace portico::web {

struct HttpError {
    int status = 500;
    std::string message;

    bool operator==(const HttpError&) const = default;
};

} // namespace portico::web
