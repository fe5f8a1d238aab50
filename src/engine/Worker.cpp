#include "engine/Worker.hpp"

#include <system_error>

#include "engine/Connection.hpp"
#include "engine/ServiceCore.hpp"

namespace portico::engine {

using namespace http;

Worker::Worker(ServiceCore& serviceCore) : core(serviceCore), pool(serviceCore.settings) {}

void Worker::EnlistWaiting(Connection& connection) {
    connection.waitingSince_ = sweeps;
    connection.olderWaiting_ = newestWaiting;
    connection.newerWaiting_ = nullptr;
    if (newestWaiting != nullptr) {
        newestWaiting->newerWaiting_ = &connection;
    } else {
        oldestWaiting = &connection;
    }
    newestWaiting = &connection;
    if (!sweeperArmed) {
        ArmSweeper();
    }
}

void Worker::DelistWaiting(Connection& connection) {
    (connection.olderWaiting_ != nullptr ? connection.olderWaiting_->newerWaiting_
                                         : oldestWaiting) = connection.newerWaiting_;
    (connection.newerWaiting_ != nullptr ? connection.newerWaiting_->olderWaiting_
                                         : newestWaiting) = connection.olderWaiting_;
    connection.olderWaiting_ = connection.newerWaiting_ = nullptr;
    connection.waitingSince_ = Connection::kNotWaiting;
}

void Worker::ArmSweeper() {
    // A keep-alive client that sends its next request within a period keeps its buffers, so
    // the busy path starts a read with no system call; one that waits longer costs one to
    // re-arm its wait.
    sweeperArmed = true;
    sweeper.expires_after(core.settings.idleSweepPeriod);
    sweeper.async_wait([this](std::error_code error) {
        if (!error) {
            Sweep();
        }
    });
}

void Worker::Sweep() {
    sweeperArmed = false;
    // Those enlisted before the previous sweep have waited at least a whole period. Cancelling
    // the read completes it with operation_aborted; the connection then lets go of its buffers.
    while (oldestWaiting != nullptr && oldestWaiting->waitingSince_ < sweeps) {
        Connection& connection = *oldestWaiting;
        DelistWaiting(connection);
        connection.swept_ = true;
        std::error_code ignored;
        connection.socket_.Waitable().cancel(ignored);
    }
    ++sweeps;
    if (oldestWaiting != nullptr) {
        ArmSweeper();
    }
}

} // namespace portico::engine
