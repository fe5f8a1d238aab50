#include "web/ErrorResponder.hpp"

namespace portico::web {

void ErrorResponder::Respond(int status, std::string_view message,
                             http::HttpResponse& response) const {
    response.SetContentType(kErrorContentType);
    response.SetStatus(status);
    // Replaces any earlier body, a file stream included, so a half-built answer never leaks
    // into an error answer.
    response.SetBody(message);
}

} // namespace portico::web
