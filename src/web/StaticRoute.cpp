#include "web/StaticRoute.hpp"

#include "web/WebService.hpp"

#include <string>

namespace portico::web {

std::optional<HttpError> PassToNextRoute(RequestContext& context) {
    return ContinueDispatch(context);
}

void WebService::RegisterStaticRoute(std::string_view prefix, std::string_view /*root*/) {
    std::string path = prefix.empty() ? std::string("/") : std::string(prefix);
    RouteEntry entry;
    entry.method = "GET";
    entry.matchPath = path;
    entry.registeredPath = path;
    entry.prefix = true;
    entry.root = path == "/";
    entry.handlers.emplace_back(&PassToNextRoute);
    RouteEntry& kept = KeepRoute(std::move(entry));
    AddHandlerCount(1);
    RegisterRoute(Method::Get, kept);
    RegisterRoute(Method::Head, kept);
}

} // namespace portico::web
