#pragma once
// The route that answers GET and HEAD from the files of the served root. Until the file
// service is wired in, its handler only passes every request on, so each ends in the 404.

#include "web/RouteEntry.hpp"

#include <optional>

namespace portico::web {

std::optional<HttpError> PassToNextRoute(RequestContext& context);

} // namespace portico::web
