#pragma once
// The one seam between the connection service and the layer above it: the engine hands every
// complete request to DispatchRequest and every failure it meets before dispatch to
// RespondToError, so error answers are formed in one place, above the engine.

#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"

#include <string_view>

namespace portico::http {

class RequestHandler {
  public:
    virtual ~RequestHandler() = default;

    // Fills the response, which arrives at its defaults. Never throws.
    virtual void DispatchRequest(HttpRequest& request, HttpResponse& response) = 0;

    // Writes the plain-text error answer for a failure met before dispatch.
    virtual void RespondToError(int status, std::string_view message, HttpResponse& response) = 0;
};

} // namespace portico::http
