#include "web/StaticRoute.hpp"

#include "http/Ascii.hpp"
#include "web/WebService.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace portico::web {

StaticRouteParameters NormalizeStaticRegistration(std::string_view prefix, std::string_view root) {
    StaticRouteParameters parameters;
    parameters.root = root.empty() ? std::string(".") : std::string(root);
    parameters.prefix = prefix.empty() ? std::string("/") : std::string(prefix);
    if (parameters.prefix.front() != '/') {
        parameters.prefix.insert(parameters.prefix.begin(), '/');
    }
    // Routing ignores letter case, so the prefix is kept in the case it is matched in.
    std::transform(parameters.prefix.begin(), parameters.prefix.end(), parameters.prefix.begin(),
                   http::LowerAscii<char>);
    if (parameters.root.back() == '/') {
        parameters.root.pop_back();
    }
    parameters.star = parameters.prefix == "/*";
    parameters.rootFlag = parameters.prefix == "/";
    if (const auto star = parameters.prefix.find('*'); star != std::string::npos) {
        parameters.star = true;
        parameters.prefix.resize(star);
    }
    if (parameters.prefix.size() > 1 && parameters.prefix.back() == '/') {
        parameters.prefix.pop_back();
    }
    return parameters;
}

void StaticPathRewrite(const StaticRouteParameters& parameters, std::string_view normalizedPath,
                       std::string& out) {
    const std::string_view prefix = parameters.prefix;
    if (normalizedPath.size() < prefix.size()) {
        out.assign(normalizedPath);
    } else if (parameters.star && normalizedPath.substr(0, prefix.size()) == prefix) {
        out.assign(1, '/');
    } else {
        // Every looked-up path ends as if it named a directory, so a directory's index file is
        // served at once rather than after a redirect to the same path plus "/".
        out.assign(normalizedPath.substr(prefix.size()));
        if (out.empty() || out.back() != '/') {
            out.push_back('/');
        }
    }
    if (!out.empty() && out.front() != '/') {
        out.insert(out.begin(), '/');
    }
}

files::FileHandler::Settings StaticRoute::FileSettings(const StaticRouteParameters& parameters,
                                                       files::FileHandler::Settings settings) {
    settings.root = parameters.root;
    settings.indexNames = {"index.html"};
    settings.rewrite = [&parameters](std::string_view normalizedPath, std::string& out) {
        StaticPathRewrite(parameters, normalizedPath, out);
    };
    settings.notFound = [](http::HttpResponse& response) { response.SetStatus(404); };
    return settings;
}

StaticRoute::StaticRoute(StaticRouteParameters parameters,
                         files::FileHandler::Settings fileSettings)
    : parameters_(std::move(parameters)),
      files_(FileSettings(parameters_, std::move(fileSettings))) {}

std::optional<HttpError> StaticRoute::Handle(RequestContext& context) {
    http::HttpResponse& response = *context.response;
    // The dispatch worked out the raw path already.
    files_.ServeFile(*context.request, context.rawPath, response);
    const int status = response.EffectiveStatus();
    if (status != 404 && status != 403) {
        return std::nullopt;
    }
    // Nothing was served: a missing file and a directory without an index file both end in
    // the route search's 404, never in the file handler's own 403 text.
    response.SetContentType("");
    response.SetStatus(200);
    response.ResetBody();
    return ContinueDispatch(context);
}

void WebService::RegisterStaticRoute(std::string_view prefix, std::string_view root) {
    StaticRouteParameters parameters = NormalizeStaticRegistration(prefix, root);
    RouteEntry entry;
    entry.method = "GET";
    entry.matchPath = parameters.prefix;
    entry.registeredPath = parameters.prefix;
    entry.prefix = true;
    entry.root = parameters.prefix == "/";
    // The entry keeps the route (and with it the file handler and its cache) for the service's
    // life; the connections are stopped before the entries go.
    auto route = std::make_shared<StaticRoute>(std::move(parameters));
    entry.handlers.emplace_back(
        [route](RequestContext& context) { return route->Handle(context); });
    RouteEntry& kept = KeepRoute(std::move(entry));
    AddHandlerCount(1);
    RegisterRoute(Method::Get, kept);
    RegisterRoute(Method::Head, kept);
}

} // namespace portico::web
