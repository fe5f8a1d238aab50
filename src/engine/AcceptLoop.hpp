#pragma once
// Accepts connections, admits them under the connection limit and hands each to a worker; one
// over the limit gets the overload reply instead. Internal to the server library.

#include "engine/ServiceCore.hpp"
#include "platform/Task.hpp"

#include <future>

namespace portico::engine {

// Runs on the first worker until the listener closes or accepting fails for good, then stops
// every worker, leaving core.acceptResult set. `begun`, when given, is set once accepting has
// begun.
platform::Task<void> AcceptConnections(ServiceCore& core, std::promise<void>* begun);

} // namespace portico::engine
