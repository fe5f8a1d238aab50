/*
 * Keeps waiting owners in a doubly linked list threaded through the owners themselves, so adding
 * and removing need no allocation or search. The list stores raw pointers; Release turns one back
 * into a unique_ptr, so it may run only once for each Hold.
 */
#include "platform/ArrivalWatch.hpp"

namespace portico::platform {

void ArrivalWatch::Hold(ArrivalOwner* owner) {
    owner->previousWatched_ = nullptr;
    owner->nextWatched_ = firstWatched_;
    if (firstWatched_ != nullptr) {
        firstWatched_->previousWatched_ = owner;
    }
    firstWatched_ = owner;
}

std::unique_ptr<ArrivalOwner> ArrivalWatch::Release(ArrivalOwner* owner) {
    // No predecessor means the owner is the list's head.
    if (owner->previousWatched_ != nullptr) {
        owner->previousWatched_->nextWatched_ = owner->nextWatched_;
    } else {
        firstWatched_ = owner->nextWatched_;
    }
    if (owner->nextWatched_ != nullptr) {
        owner->nextWatched_->previousWatched_ = owner->previousWatched_;
    }
    owner->previousWatched_ = nullptr;
    owner->nextWatched_ = nullptr;
    return std::unique_ptr<ArrivalOwner>(owner);
}

void ArrivalWatch::WaitThroughAsio(ConnectionSocket& socket, std::unique_ptr<ArrivalOwner> owner) {
    socket.Waitable().async_wait(StreamSocket::wait_read,
                                 [owner = std::move(owner)](std::error_code error) mutable {
                                     // Taken first, because the call moves `owner` away.
                                     ArrivalOwner& reported = *owner;
                                     reported.Arrived(std::move(owner), error);
                                 });
}

} // namespace portico::platform
