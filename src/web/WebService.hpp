#pragma once
// The web application object: settings, the route table (nine lists, one per method), the
// handler count and the ErrorResponder. It dispatches each request the engine hands it; it
// never touches sockets itself but owns the ConnectionService that serves it.

#include "http/RequestHandler.hpp"
#include "http/ServiceSettings.hpp"
#include "web/ErrorResponder.hpp"
#include "web/HttpError.hpp"
#include "web/Methods.hpp"
#include "web/RouteEntry.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace portico::engine {
class ConnectionService;
}

namespace portico::web {

inline constexpr std::string_view kInvalidMethodText = "Invalid http method";
inline constexpr std::string_view kMethodNotAllowedText = "Method Not Allowed";

class WebService final : public http::RequestHandler {
  public:
    explicit WebService(http::ServiceSettings settings = {});
    ~WebService() override;
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Registration, before listening only. Keeps the entry for the service's whole life and
    // returns the reference RegisterRoute takes, so one entry can stand in several lists.
    RouteEntry& KeepRoute(RouteEntry entry);
    // Appends the entry to the method's list; the entry must outlive the service (KeepRoute).
    void RegisterRoute(Method method, RouteEntry& entry);
    // The static route over the files of `root` for GET and HEAD, counting one handler.
    void RegisterStaticRoute(std::string_view prefix, std::string_view root);
    void AddHandlerCount(std::uint32_t count);
    // Ends registration: from here on the table, methods and settings are only read.
    void FreezeRoutes();

    std::uint32_t HandlerCount() const;
    const http::ServiceSettings& Settings() const {
        return settings_;
    }
    const ErrorResponder& Responder() const {
        return errorResponder_;
    }
    std::span<RouteEntry* const> RoutesOf(int methodIndex) const;

    // ":5500" is 0.0.0.0:5500. Opens the listener, freezes the routes, calls onListening with
    // the local address text, then serves on this thread until serving ends. Returns the
    // listen failure, or the failure that ended serving.
    std::error_code StartService(std::string_view address,
                                 const std::function<void(std::string_view)>& onListening);
    // Opens the listener and serves on background threads (in-process tests: "127.0.0.1:0").
    std::error_code StartInBackground(std::string_view address);
    std::uint16_t Port() const;
    void Stop();

    // The engine's seam.
    void DispatchRequest(http::HttpRequest& request, http::HttpResponse& response) override;
    void RespondToError(int status, std::string_view message,
                        http::HttpResponse& response) override;

  private:
    std::error_code Listen(std::string_view address);

    http::ServiceSettings settings_;
    std::array<std::vector<RouteEntry*>, kMethodNames.size()> routes_;
    std::deque<RouteEntry> keptRoutes_; // a deque never moves its elements
    std::atomic<std::uint32_t> handlerCount_{0};
    bool frozen_ = false;
    ErrorResponder errorResponder_;
    std::unique_ptr<engine::ConnectionService> connections_;
};

// Passes the request on: the current entry's next handler, or else the route search resumed
// after the current entry, ending in the 404 (or 405) error.
std::optional<HttpError> ContinueDispatch(RequestContext& context);

} // namespace portico::web
