// Builds without io_uring serve through Asio's event loop alone.
#include "engine/Rings.hpp"

namespace portico::engine {

bool RingsUsable() {
    return false;
}

std::unique_ptr<WorkerLoop> OpenRingLoop(Worker& /*worker*/,
                                         asio::ip::tcp::acceptor::native_handle_type /*listener*/) {
    return nullptr;
}

} // namespace portico::engine
