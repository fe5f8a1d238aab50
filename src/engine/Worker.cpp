#include "engine/Worker.hpp"

#include "engine/ServiceCore.hpp"

namespace portico::engine {

Worker::Worker(ServiceCore& serviceCore) : core(serviceCore), pool(serviceCore.settings) {}

} // namespace portico::engine
