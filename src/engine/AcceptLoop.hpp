#pragma once
// Accepts connections, admits them under the connection limit and hands each to a worker; one
// over the limit gets the overload reply instead. Internal to the server library.

#include "platform/Task.hpp"

#include <future>
#include <memory>

#include "engine/ServiceCore.hpp"
#include "engine/Transport.hpp"

namespace portico::engine {

using namespace http;

// Runs on the first worker until the listener closes or accepting fails for good, then stops
// every worker, leaving core.acceptResult set. `begun`, when given, is set once accepting has
// begun.
platform::Task<void> AcceptConnections(ServiceCore& core, std::promise<void>* begun);

// Serves a new connection on the worker, if the connection limit admits it; one over the limit
// gets the overload reply instead, then is closed. On the worker's thread or the accepting one.
void StartConnection(Worker& worker, std::unique_ptr<Transport> transport);

} // namespace portico::engine
