#pragma once
// One route of the route table and the per-request state of dispatch. Entries are built before
// listening and only read afterwards; a RequestContext lives for one DispatchRequest call.

#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "web/HttpError.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portico::web {

class WebService;
struct RequestContext;

// Nothing means the answer stands; an error is answered by the ErrorResponder. A handler that
// passes the request on returns what ContinueDispatch gave it.
using RouteHandler = std::function<std::optional<HttpError>(RequestContext&)>;

struct RouteEntry {
    std::string method;                 // the registration's method text, for display only
    std::string matchPath;              // lower case; requests are matched against it
    std::string registeredPath;         // as registered
    bool prefix = false;                // matches every path that begins with matchPath
    bool root = false;                  // matchPath is exactly "/"
    std::vector<RouteHandler> handlers; // never empty once registered
};

struct RequestContext {
    std::string_view methodText;
    int methodIndex = -1; // position in the method list, -1 when unknown
    // The target's path as sent: no scheme, authority, query or fragment, not decoded. Empty
    // when the target holds a control byte or the host is malformed.
    std::string_view rawPath;
    std::string_view path;
    // The path less its trailing slashes. It stays a view into the request rather than a
    // lower-cased copy, so dispatch allocates nothing; the match rule folds ASCII case instead
    // (entries keep their match paths in lower case).
    std::string_view matchingPath;
    int routePosition = -1;
    std::size_t handlerPosition = 0;
    bool matched = false; // an entry without the prefix flag accepted the request
    const RouteEntry* currentEntry = nullptr;
    http::HttpRequest* request = nullptr;
    http::HttpResponse* response = nullptr;
    const WebService* service = nullptr;
    // Storage whose capacity the 404 message reuses from one request to the next.
    std::string* messageStorage = nullptr;
};

} // namespace portico::web
