/*
 * Dispatch puts a request's state into a RequestContext and walks the routes registered for its
 * method, in registration order, until a handler's result ends the search or the list runs out in
 * a 404 or 405. The context remembers the position in the list and among the entry's handlers,
 * which lets ContinueDispatch resume from inside a running handler. Registration has to come
 * first: Listen opens the socket and then freezes the table, which requests read without a lock.
 * StartService and StartInBackground share Listen and differ in whether the calling thread does
 * the serving.
 */
#include "web/WebService.hpp"

#include "engine/ConnectionService.hpp"
#include "files/RequestTarget.hpp"
#include "http/Ascii.hpp"

#include <charconv>
#include <string>
#include <utility>

namespace portico::web {

namespace {

// `pattern` is an entry's match path, already in lower case.
bool StartsWith(std::string_view text, std::string_view pattern, bool matchCase) {
    if (text.size() < pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = matchCase ? text[i] : http::LowerAscii(text[i]);
        if (c != pattern[i]) {
            return false;
        }
    }
    return true;
}

// A root entry with the prefix flag accepts every path, even the empty one that trimming leaves of
// "//". Other prefix entries compare characters, not segments: "/docs" accepts "/docs/a" and
// "/docsearch" alike.
bool Accepts(const RouteEntry& entry, std::string_view matchingPath, bool matchCase) {
    if (entry.root && matchingPath == "/") {
        return true;
    }
    if (entry.prefix) {
        return entry.root || StartsWith(matchingPath, entry.matchPath, matchCase);
    }
    // With equal lengths the prefix test becomes a whole-path comparison, under the same case
    // rule.
    return matchingPath.size() == entry.matchPath.size() &&
           StartsWith(matchingPath, entry.matchPath, matchCase);
}

std::string_view TrimTrailingSlashes(std::string_view path) {
    // The length test keeps a lone "/" intact, since root entries are matched against it; "/a//"
    // becomes "/a".
    if (path.size() > 1 && path.back() == '/') {
        while (!path.empty() && path.back() == '/') {
            path.remove_suffix(1);
        }
    }
    return path;
}

// The raw path goes into a plain-text body, but a browser that sniffs it as markup must not
// find live markup or a way out of an attribute in it.
void AppendEscapedPath(std::string& out, std::string_view rawPath) {
    // Each byte is looked at once, so the ampersands this adds are not escaped again: "/a&b" gives
    // "/a&amp;b".
    for (const char c : rawPath) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        default:
            out.push_back(c);
            break;
        }
    }
}

// The message shows the path as sent, not the trimmed one used for matching: a miss on "/Docs/"
// reads "Cannot GET /Docs/".
HttpError NotFoundError(const RequestContext& context) {
    std::string message;
    // Moving the string out takes its capacity along, and clearing it drops the text of an earlier
    // answer. Without storage the message starts as a new string.
    if (context.messageStorage != nullptr) {
        message = std::move(*context.messageStorage);
        message.clear();
    }
    message.append("Cannot ").append(context.methodText).push_back(' ');
    AppendEscapedPath(message, context.rawPath);
    return HttpError{404, std::move(message)};
}

// Only entries without the prefix flag can make a method "allowed"; a method whose list holds
// such an entry for this path turns the 404 into a 405 with an Allow list.
std::optional<HttpError> MethodNotAllowed(RequestContext& context) {
    // An exact entry did accept this request and its handlers passed it on, so the method is
    // allowed here and the miss stays a 404.
    if (context.matched) {
        return std::nullopt;
    }
    const bool matchCase = context.service->Settings().matchCase;
    bool found = false;
    for (int index = 0; index < static_cast<int>(kMethodNames.size()); ++index) {
        // The request's own list has just been searched to its end.
        if (index == context.methodIndex) {
            continue;
        }
        for (const RouteEntry* entry : context.service->RoutesOf(index)) {
            if (!entry->prefix && Accepts(*entry, context.matchingPath, matchCase)) {
                // One matching entry is enough, and the break keeps a method from being listed
                // twice. A POST to a path with an exact GET route gets "GET" in Allow and a 405.
                context.response->AppendToHeader("Allow", kMethodNames[index]);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return HttpError{405, std::string(kMethodNotAllowedText)};
}

// Can be entered again for the same request: routePosition starts at -1 and is kept in the
// context, so when entry 0 passes the request on, the next search begins at entry 1.
std::optional<HttpError> SearchRoutes(RequestContext& context) {
    const auto entries = context.service->RoutesOf(context.methodIndex);
    const bool matchCase = context.service->Settings().matchCase;
    while (context.routePosition + 1 < static_cast<int>(entries.size())) {
        ++context.routePosition;
        const RouteEntry& entry = *entries[static_cast<std::size_t>(context.routePosition)];
        if (!Accepts(entry, context.matchingPath, matchCase)) {
            continue;
        }
        context.currentEntry = &entry;
        if (!entry.prefix) {
            context.matched = true;
        }
        // Each accepted entry starts at its first handler, whatever position the previous entry
        // reached. RegisterRoute refuses entries without handlers, so front() is valid.
        context.handlerPosition = 0;
        return entry.handlers.front()(context);
    }
    HttpError notFound = NotFoundError(context);
    if (auto notAllowed = MethodNotAllowed(context)) {
        if (context.messageStorage != nullptr) {
            *context.messageStorage = std::move(notFound.message);
        }
        return notAllowed;
    }
    return notFound;
}

// The address forms the service accepts: "host:port", ":port" (every interface).
bool SplitAddress(std::string_view address, std::string& host, std::uint16_t& port) {
    // ":5500" yields an empty host and port 5500; "5500" has no colon and is refused.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    host.assign(address.substr(0, colon));
    const std::string_view digits = address.substr(colon + 1);
    const auto* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, port);
    // The digits must be present, fit 16 bits and run to the end of the text: "host:", ":65536"
    // and ":80x" all fail.
    return !digits.empty() && error == std::errc{} && stop == end;
}

} // namespace

WebService::WebService(http::ServiceSettings settings) : settings_(std::move(settings)) {}

// Defined here because unique_ptr needs the complete ConnectionService type to destroy it.
// Stopping comes first, while the routes and settings that requests read still exist.
WebService::~WebService() {
    Stop();
}

RouteEntry& WebService::KeepRoute(RouteEntry entry) {
    return keptRoutes_.emplace_back(std::move(entry));
}

// The order of calls is the order of matching within a method. A refused entry is dropped without
// any report to the caller.
void WebService::RegisterRoute(Method method, RouteEntry& entry) {
    // Requests are served without a lock only because nothing changes the table once
    // serving has begun; a late registration is refused rather than raced.
    if (frozen_ || entry.handlers.empty()) {
        return;
    }
    routes_[static_cast<std::size_t>(method)].push_back(&entry);
}

void WebService::AddHandlerCount(std::uint32_t count) {
    // Relaxed order is enough, as the count publishes no other data.
    handlerCount_.fetch_add(count, std::memory_order_relaxed);
}

void WebService::FreezeRoutes() {
    frozen_ = true;
}

std::uint32_t WebService::HandlerCount() const {
    return handlerCount_.load(std::memory_order_relaxed);
}

// An index outside the table, such as -1 for an unknown method, gives an empty span. The span
// views the list itself, so it must not be held across a registration for that method.
std::span<RouteEntry* const> WebService::RoutesOf(int methodIndex) const {
    if (methodIndex < 0 || methodIndex >= static_cast<int>(routes_.size())) {
        return {};
    }
    return routes_[static_cast<std::size_t>(methodIndex)];
}

void WebService::DispatchRequest(http::HttpRequest& request, http::HttpResponse& response) {
    // Dispatch runs to completion on one thread without suspending, so a per-thread buffer
    // lets the 404 message reuse its capacity instead of allocating on every miss.
    thread_local std::string messageStorage;

    RequestContext context;
    context.request = &request;
    context.response = &response;
    context.service = this;
    context.messageStorage = &messageStorage;
    context.methodText = request.method;
    context.methodIndex = MethodIndex(request.method);
    context.rawPath = files::RawRequestPath(request.target, request.host);
    context.path = context.rawPath;
    context.matchingPath =
        settings_.matchTrailingSlash ? context.path : TrimTrailingSlashes(context.path);

    // Names are case-sensitive, so "get" ends here too, before any handler runs.
    if (context.methodIndex < 0) {
        // No content type: the engine's default for answers without one applies.
        response.SetStatus(400);
        response.SetBody(kInvalidMethodText);
        return;
    }
    if (auto error = SearchRoutes(context)) {
        errorResponder_.Respond(*error, response);
        // The string is moved back only after Respond has received its text as a view.
        messageStorage = std::move(error->message);
    }
}

void WebService::RespondToError(int status, std::string_view message,
                                http::HttpResponse& response) {
    errorResponder_.Respond(status, message, response);
}

// With two handlers, the first one's call moves the position to 1 and runs the second; the
// second's call moves it to 2, past the end, and the search goes on with later entries.
std::optional<HttpError> ContinueDispatch(RequestContext& context) {
    ++context.handlerPosition;
    if (context.currentEntry != nullptr &&
        context.handlerPosition < context.currentEntry->handlers.size()) {
        return context.currentEntry->handlers[context.handlerPosition](context);
    }
    return SearchRoutes(context);
}

std::error_code WebService::Listen(std::string_view address) {
    std::string host;
    std::uint16_t port = 0;
    if (!SplitAddress(address, host, port)) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Stop leaves connections_ set, so a service that has listened once refuses to listen again.
    if (connections_) {
        return std::make_error_code(std::errc::already_connected);
    }
    auto connections = std::make_unique<engine::ConnectionService>(settings_, *this);
    if (const std::error_code error = connections->Listen(host, port)) {
        return error;
    }
    // Kept only after the listener opened: a failed attempt leaves the routes unfrozen and Listen
    // free to be called again.
    connections_ = std::move(connections);
    FreezeRoutes();
    return {};
}

std::error_code WebService::StartService(std::string_view address,
                                         const std::function<void(std::string_view)>& onListening) {
    if (const std::error_code error = Listen(address)) {
        return error;
    }
    // The listener is already open but serving has not begun, so the callback delays the first
    // answer for as long as it runs. An empty function is allowed.
    if (onListening) {
        onListening(connections_->LocalAddressText());
    }
    return connections_->Serve();
}

std::error_code WebService::StartInBackground(std::string_view address) {
    if (const std::error_code error = Listen(address)) {
        return error;
    }
    connections_->Start();
    return {};
}

// Gives 0 until a listen has succeeded.
std::uint16_t WebService::Port() const {
    return connections_ ? connections_->LocalPort() : 0;
}

// Does nothing before a successful listen. The destructor calls it as well, so it can run again
// after an explicit stop.
void WebService::Stop() {
    if (connections_) {
        connections_->Stop();
    }
}

} // namespace portico::web
