#include "engine/Worker.hpp"

#include "engine/ServiceCore.hpp"

namespace portico::engine {

Worker::Worker(ServiceCore& serviceCore) : core(serviceCore), pool(serviceCore.settings) {}

void Worker::Run() {
    if (loop) {
        loop->Run();
    } else {
        context.run();
    }
}

void Worker::Stop() {
    // The worker's own loop stops its io_context itself, once its connections have ended.
    if (loop) {
        loop->Stop();
    } else {
        context.stop();
    }
}

} // namespace portico::engine
