#pragma once
// Accepts connections, admits them under the connection limit and runs one coroutine per
// connection: read, dispatch through the RequestHandler, write, keep alive or close. Owns one
// io_context and thread per usable processor; a connection stays on the one that accepted
// it. Prints nothing, times nothing out.

#include "http/RequestHandler.hpp"
#include "http/ServiceSettings.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace portico::engine {

class ConnectionService {
  public:
    ConnectionService(const http::ServiceSettings& settings, http::RequestHandler& handler);
    ~ConnectionService();
    ConnectionService(const ConnectionService&) = delete;
    ConnectionService& operator=(const ConnectionService&) = delete;

    // Opens the IPv4 listening socket. An empty host means every interface; port 0 asks the
    // system for a free one (tests).
    std::error_code Listen(const std::string& host, std::uint16_t port);

    // "0.0.0.0:5500": the listening socket's dotted address, a colon and its port.
    std::string LocalAddressText() const;
    std::uint16_t LocalPort() const;

    // Runs the accept loop and the connections on the calling thread plus threads - 1 more
    // (0: one per processor the process may run on, four at most) until the listener closes
    // or accepting fails for good.
    std::error_code Serve(unsigned threads = 0);

    // Serves on background threads and returns once accepting has begun (in-process tests).
    void Start(unsigned threads = 0);
    // Closes the listener and every connection, then joins the threads.
    void Stop();

    std::int64_t ActiveConnections() const;
    // Connections holding buffers at this moment, over all threads: those with a request under
    // way. A connection waiting for its next request holds none.
    std::int64_t BusyWorkspaces() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace portico::engine
