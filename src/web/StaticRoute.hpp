#pragma once
// The route that answers GET and HEAD from the files of the served root through the file
// handler, and passes on what it could not serve so that every miss ends in the one 404.

#include "files/FileHandler.hpp"
#include "web/RouteEntry.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace portico::web {

// A registration's prefix and root after normalisation, fixed for every request.
struct StaticRouteParameters {
    std::string prefix;    // lower case, "/" in front, no "*", no trailing "/" unless it is "/"
    std::string root;      // without one trailing "/"; "." when none was given
    bool star = false;     // the prefix held a "*"
    bool rootFlag = false; // the prefix was exactly "/"
};

StaticRouteParameters NormalizeStaticRegistration(std::string_view prefix, std::string_view root);

// The path the file handler looks up in place of the normalised request path: the part after
// the prefix with one "/" appended (or "/" itself for a starred prefix).
void StaticPathRewrite(const StaticRouteParameters& parameters, std::string_view normalizedPath,
                       std::string& out);

class StaticRoute {
  public:
    // Creates the file handler with the route's fixed settings; `fileSettings` lets tests
    // bring their own cache options and content-type table (root and rewrite are set here).
    explicit StaticRoute(StaticRouteParameters parameters,
                         files::FileHandler::Settings fileSettings = {});

    // Serves the request, or passes it on when the file handler left 404 or 403.
    std::optional<HttpError> Handle(RequestContext& context);

    const StaticRouteParameters& Parameters() const {
        return parameters_;
    }
    files::FileHandler& Files() {
        return files_;
    }

  private:
    static files::FileHandler::Settings FileSettings(const StaticRouteParameters& parameters,
                                                     files::FileHandler::Settings settings);

    StaticRouteParameters parameters_;
    files::FileHandler files_;
};

} // namespace portico::web
