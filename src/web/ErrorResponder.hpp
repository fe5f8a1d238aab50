#pragma once
// The only place where error answers are formed: status, the plain-text content type and the
// message as the body. It never touches other head fields and cannot fail.

#include "http/HttpResponse.hpp"
#include "web/HttpError.hpp"

#include <string_view>

namespace portico::web {

inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";

class ErrorResponder {
  public:
    void Respond(int status, std::string_view message, http::HttpResponse& response) const;

    void Respond(const HttpError& error, http::HttpResponse& response) const {
        Respond(error.status, error.message, response);
    }
};

} // namespace portico::web
