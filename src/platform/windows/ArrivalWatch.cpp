#include "platform/ArrivalWatch.hpp"

#include <utility>

namespace portico::platform {

// Windows waits through Asio: the pending wait's handler holds the owner, and destroying the
// io_context destroys it unreported.
struct ArrivalWatch::State {};

ArrivalWatch::ArrivalWatch(asio::io_context& /*context*/) {}

ArrivalWatch::~ArrivalWatch() = default;

void ArrivalWatch::Watch(ConnectionSocket& socket, std::unique_ptr<ArrivalOwner> owner) {
    socket.Waitable().async_wait(StreamSocket::wait_read,
                                 [owner = std::move(owner)](std::error_code error) mutable {
                                     ArrivalOwner& reported = *owner;
                                     reported.Arrived(std::move(owner), error);
                                 });
}

} // namespace portico::platform
