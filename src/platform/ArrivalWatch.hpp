#pragma once
// Waiting for an accepted connection's next request without buffers: a report once the socket
// has something to read, has ended or has failed.

#include "platform/Sockets.hpp"

#include <asio/io_context.hpp>

#include <memory>
#include <system_error>

namespace portico::platform {

// What an ArrivalWatch holds while it waits: the watch owns it until it reports, and hands the
// ownership back with the report.
class ArrivalOwner {
  public:
    virtual ~ArrivalOwner() = default;
    // The socket has something to read (or has ended or failed: the read says which). An
    // error means the wait itself failed.
    virtual void Arrived(std::unique_ptr<ArrivalOwner> self, std::error_code error) = 0;

  private:
    friend class ArrivalWatch;
    // The watch's list of what it holds.
    ArrivalOwner* previousWatched_ = nullptr;
    ArrivalOwner* nextWatched_ = nullptr;
};

// One thread's waits for readable connections. Linux keeps an epoll set of its own, which
// Asio's event loop watches as one descriptor: a connection waits there without being handed
// to Asio, which would register it with its own epoll set as it takes it, switch it to
// non-blocking a second time before its first wait, re-arm that wait, and remove it again as
// it closes it (Asio cannot know that no other descriptor shares it). Here the descriptor is
// added once, each later wait re-arms it, and closing it removes it: a connection that waits
// once and closes after its answer costs three system calls fewer. A socket Asio already has
// waits through Asio, as every socket does on Windows.
class ArrivalWatch {
  public:
    explicit ArrivalWatch(asio::io_context& context);
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;
    // Destroys what it still holds, closing their sockets. Must go before the io_context.
    ~ArrivalWatch();

    // Holds `owner` until `socket` (which `owner` owns) is readable, then reports once, from
    // the io_context's thread. Called from that thread only.
    void Watch(ConnectionSocket& socket, std::unique_ptr<ArrivalOwner> owner);

  private:
    // What each system needs besides the list of what the watch holds.
    struct State;

    void Hold(ArrivalOwner* owner);
    std::unique_ptr<ArrivalOwner> Release(ArrivalOwner* owner);
    // Waits through Asio's own readiness wait, whose pending handler holds the owner.
    static void WaitThroughAsio(ConnectionSocket& socket, std::unique_ptr<ArrivalOwner> owner);

    ArrivalOwner* firstWatched_ = nullptr;
    std::unique_ptr<State> state_;
};

} // namespace portico::platform
