#pragma once
// Turns a failure met before dispatch into the status and message of its error answer. Only
// classifies: the answer itself is formed above the engine, by the request handler.

#include "http/RequestFailure.hpp"

#include <string_view>

namespace portico::http {

struct ConnectionError {
    int status = 0;
    // Points into the failure's text (400) or at a fixed text; valid while the failure lives.
    std::string_view message;
};

// The first matching rule wins: head too large 431; a timed-out socket 408; any other socket
// failure 502; body too large 413; a refused method 405; a text containing "timeout" 408; anything
// else 400 with the failure's own text.
ConnectionError MapConnectionFailure(const RequestFailure& failure);

} // namespace portico::http
