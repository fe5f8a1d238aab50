#include "platform/ArrivalWatch.hpp"

#include <utility>

namespace portico::platform {

// Windows waits through Asio: the pending wait's handler holds the owner, and destroying the
// io_context destroys it unreported.
struct ArrivalWatch::State {};

ArrivalWatch::ArrivalWatch(asio::io_context& /*context*/) {}

ArrivalWatch::~ArrivalWatch() = default;

void ArrivalWatch::Watch(ConnectionSocket& socket, std::unique_ptr<ArrivalOwner> owner) {
    WaitThroughAsio(socket, std::move(owner));
}

} // namespace portico::platform
