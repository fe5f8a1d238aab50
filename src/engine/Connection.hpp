#pragma once
// One admitted connection: the socket its requests are read from and its answers written to,
// and the loop that reads, dispatches and answers while it has work. Internal to the server
// library.

#include "platform/ArrivalWatch.hpp"
#include "platform/Files.hpp"
#include "platform/Sockets.hpp"
#include "platform/Task.hpp"

#include <asio/socket_base.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "engine/RequestReader.hpp"
#include "engine/SocketWrite.hpp"
#include "http/ResponseWriter.hpp"
#include "http/ServiceSettings.hpp"

namespace portico::engine {

using namespace http;

struct Worker;
struct Workspace;

// Holds a workspace from its thread's pool while it has work. Between requests no coroutine
// runs for it: it is only this object, held by its thread's ArrivalWatch, so an idle
// connection costs its socket and a few hundred bytes.
class Connection final : public RequestSource, public ResponseSink, public platform::ArrivalOwner {
  public:
    Connection(platform::ConnectionSocket socket, Worker& worker);
    // Runs when the last handler or watch owning the connection finishes or is destroyed
    // unfinished (the worker going away), which closes the socket and gives the admission
    // back.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Waits, without buffers, for the connection's next request (its first, once admitted);
    // the worker's ArrivalWatch owns the connection meanwhile.
    static void WaitForRequest(std::unique_ptr<Connection> self);
    // Starts a connection just admitted: it reads at once when its request has usually arrived
    // with it (`arrivesWithRequest`), and waits otherwise.
    static void Begin(std::unique_ptr<Connection> self, bool arrivesWithRequest);

    platform::Task<std::pair<std::error_code, std::size_t>> ReadSome(std::span<char> into) override;
    bool HasPendingOutput() const override;
    platform::Task<std::error_code> FlushPendingOutput() override;

    OutputBuffer& Output() override;
    std::string& HeadScratch() override;
    platform::Task<std::error_code> FlushOutput() override;
    platform::Task<std::error_code> TransmitFile(const platform::File& file,
                                                 std::int64_t count) override;

  private:
    friend struct Worker;
    static constexpr std::uint64_t kNotWaiting = ~std::uint64_t{0};

    // The watch's report: the socket has something to read.
    void Arrived(std::unique_ptr<platform::ArrivalOwner> self, std::error_code error) override;
    static void OnReadable(std::unique_ptr<Connection> self, std::error_code waitError);
    static void ServeActive(std::unique_ptr<Connection> self);
    // Ends the stream after the answer that closes the connection, and ends the connection;
    // its socket is closed a round of the event loop later.
    static void EndAfterLastAnswer(std::unique_ptr<Connection> self);
    // How a run of serving ended.
    enum class Served {
        WaitForMore,  // every request answered and flushed: the connection may wait
        Close,        // the connection ends as it is (the client left, a write failed)
        AnsweredLast, // the answer that ends the connection went out whole
    };
    // Serves requests as long as the client keeps sending them within a sweep period. Waits
    // for more when it stopped for want of requests and may wait without buffers.
    platform::Task<Served> ServeWhileActive();
    // Answers the requests in the input buffer, and any that arrive while one is incomplete.
    platform::Task<Served> ServeBuffered();
    // Answers a failed first read.
    platform::Task<bool> AnswerReadFailure(std::error_code readError);
    // Answers the workspace's failureAnswer. It is handed over there, not as a parameter: GCC
    // 12 corrupted this nested coroutine's frame when it took the error as a parameter.
    platform::Task<void> AnswerFailure();

    // Reads what the socket holds, and remembers whether that drained it and whether the
    // stream ended.
    platform::Received TakeAvailable(std::span<char> into);
    // Reads into the buffer once the socket has something, and remembers the same.
    platform::Task<platform::Received> ReceiveWhenReady(std::span<char> into);
    // Writes what the output buffer holds as far as the send buffer takes it now, with no
    // suspension, so the usual answer costs no coroutine. Done and Failed leave the buffer
    // empty; WaitingForRoom leaves what is still to be written in it, for FlushOutput.
    WriteResult TryFlush(asio::socket_base::message_flags flags = 0);
    void GiveWorkspaceBack();

    platform::ConnectionSocket socket_;
    Worker& worker_;
    const ServiceSettings& settings_;
    Workspace* work_ = nullptr;
    // The sweep count when the connection began its buffered wait, while it waits.
    std::uint64_t waitingSince_ = kNotWaiting;
    Connection* olderWaiting_ = nullptr;
    Connection* newerWaiting_ = nullptr;
    bool swept_ = false;
    bool firstRequest_ = true;
    bool peerEnded_ = false;
    // The last read took everything the socket held: another before the next readiness report
    // would find nothing.
    bool drained_ = false;
};

} // namespace portico::engine
