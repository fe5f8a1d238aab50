#include "server/ConnectionService.hpp"

#include "platform/Environment.hpp"
#include "platform/Sockets.hpp"
#include "server/ConnectionErrorMapper.hpp"
#include "server/DateCache.hpp"
#include "server/InputBuffer.hpp"
#include "server/OverloadReply.hpp"
#include "server/RequestReader.hpp"
#include "server/ResponseWriter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace portico::server {

namespace {

using asio::ip::tcp;
using platform::StreamSocket;

// Every await yields its error as a value: no exception ever crosses a connection's loop.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// Writes what the send buffer takes at once, advancing the buffers past it. A socket in
// non-blocking mode (Linux hands every accepted socket over that way) is written without a
// wait: an answer that fits, which is nearly every one, goes out without the suspension,
// queued completion and resumption an asynchronous write costs. True when nothing is left to
// wait for: everything was written, or the write failed (`error` says so); false when the rest
// must go by an asynchronous write.
template <std::size_t N>
bool WriteAtOnce(StreamSocket& socket, std::array<asio::const_buffer, N>& buffers,
                 std::error_code& error, asio::socket_base::message_flags flags = 0) {
    error = {};
    if (!socket.non_blocking()) {
        return false;
    }
    std::size_t written = socket.send(buffers, flags, error);
    if (error == asio::error::would_block) {
        error = {};
        return false;
    }
    if (error) {
        return true;
    }
    for (asio::const_buffer& buffer : buffers) {
        const std::size_t taken = std::min(written, buffer.size());
        buffer += taken;
        written -= taken;
    }
    return asio::buffer_size(buffers) == 0;
}

// The rest of a write that the send buffer could not take at once.
template <std::size_t N>
asio::awaitable<std::error_code> WriteRest(StreamSocket& socket,
                                           std::array<asio::const_buffer, N> buffers) {
    auto [error, written] = co_await asio::async_write(socket, buffers, kAwait);
    co_return error;
}

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

// Spare workspaces kept per thread: enough for the connections that have work at one moment;
// past it a burst's workspaces go back to the allocator.
constexpr std::size_t kSpareWorkspaces = 64;
// Workspaces freed past the spares after which memory is handed back to the system (a few MB).
constexpr std::size_t kTrimWorkspaceCount = 256;

// Freed memory is handed back to the system when the number of open connections has halved
// since its last high point, if that point was at least this many. Ordinary traffic never
// reaches it; a crowd of idle connections going away does.
constexpr std::int64_t kTrimConnectionFloor = 1024;

// How often a thread looks for connections that have waited with buffers for a whole period.
// A keep-alive client that sends its next request within it keeps its buffers, so the busy
// path starts a read with no system call; one that waits longer costs one to re-arm its wait.
constexpr auto kSweepPeriod = std::chrono::seconds(1);

struct Worker;

// What the accept loop and every connection share. All of it outlives the connections: the
// workers, each owning the io_context its connections run on, are destroyed first.
struct ServiceCore {
    ServiceCore(ServiceSettings serviceSettings, RequestHandler& requestHandler)
        : settings(std::move(serviceSettings)), handler(requestHandler) {}

    // Raises the count only if it is below the limit, as one step, so concurrent admissions
    // can never overshoot it.
    bool TryAdmit() {
        std::int64_t current = connections.load(std::memory_order_relaxed);
        do {
            if (current >= settings.maxConnections) {
                return false;
            }
        } while (
            !connections.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
        std::int64_t mark = trimMark.load(std::memory_order_relaxed);
        while (current + 1 > mark &&
               !trimMark.compare_exchange_weak(mark, current + 1, std::memory_order_relaxed)) {
        }
        return true;
    }

    void Release() {
        const std::int64_t remaining = connections.fetch_sub(1, std::memory_order_acq_rel) - 1;
        std::int64_t mark = trimMark.load(std::memory_order_relaxed);
        if (mark >= kTrimConnectionFloor && remaining * 2 < mark &&
            trimMark.compare_exchange_strong(mark, remaining, std::memory_order_relaxed)) {
            platform::ReturnFreedMemory();
        }
    }

    std::string_view DateText() const {
        // Without Date headers the refresher is never started.
        return settings.sendDateHeader ? DateCache::Shared().Current() : std::string_view{};
    }

    void StopWorkers();

    const ServiceSettings settings;
    RequestHandler& handler;
    std::atomic<std::int64_t> connections{0};
    // The most connections open since memory was last handed back.
    std::atomic<std::int64_t> trimMark{0};
    std::error_code acceptResult;
    std::string localAddress;
    std::uint16_t localPort = 0;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Worker>> workers;
    // Declared after the workers so it closes before the io_context it was opened on.
    std::optional<tcp::acceptor> acceptor;
};

// What a connection needs only while it has work: both buffers, and the request and response
// it reuses (their capacity too) from one request to the next.
struct Workspace {
    explicit Workspace(const ServiceSettings& settings)
        : input(settings.readBufferBytes), output(settings.writeBufferBytes, kLargestOutputBuffer) {
        response.SetNormalizeHeaderNames(settings.normalizeHeaderNames);
    }

    InputBuffer input;
    OutputBuffer output;
    std::string head;
    HttpRequest request;
    HttpResponse response;
    ConnectionError failureAnswer;
    Workspace* nextSpare = nullptr;
};

// A thread's spare workspaces. Only the thread that owns it touches it, so taking and giving
// back are a few pointer moves: no lock, no system call.
class WorkspacePool {
  public:
    explicit WorkspacePool(const ServiceSettings& settings) : settings_(settings) {}
    ~WorkspacePool() {
        while (spare_ != nullptr) {
            delete std::exchange(spare_, spare_->nextSpare);
        }
    }
    WorkspacePool(const WorkspacePool&) = delete;
    WorkspacePool& operator=(const WorkspacePool&) = delete;

    Workspace* Take() {
        // Only this thread writes the count, so a plain store does: no locked instruction.
        busy_.store(busy_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (spare_ == nullptr) {
            return new Workspace(settings_);
        }
        --spareCount_;
        return std::exchange(spare_, spare_->nextSpare);
    }
    void Give(Workspace* workspace) {
        busy_.store(busy_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        // A connection that ended mid-request leaves bytes behind; the next one must never
        // see them.
        workspace->input.Clear();
        workspace->output.Shrink();
        if (spareCount_ == kSpareWorkspaces) {
            delete workspace;
            // A crowd of connections going quiet at once frees many workspaces; the allocator
            // would keep their memory.
            if (++deletedSinceTrim_ == kTrimWorkspaceCount) {
                deletedSinceTrim_ = 0;
                platform::ReturnFreedMemory();
            }
            return;
        }
        workspace->nextSpare = spare_;
        spare_ = workspace;
        ++spareCount_;
    }

    std::int64_t Busy() const {
        return busy_.load(std::memory_order_relaxed);
    }

  private:
    const ServiceSettings& settings_;
    std::atomic<std::int64_t> busy_{0};
    Workspace* spare_ = nullptr;
    std::size_t spareCount_ = 0;
    std::size_t deletedSinceTrim_ = 0;
};

class Connection;

// One thread's share of the service: its io_context and the connections on it, which never
// move to another thread, so nothing a connection touches is contended.
struct Worker {
    explicit Worker(ServiceCore& serviceCore) : core(serviceCore), pool(serviceCore.settings) {}

    // Connections that answered their last request and wait for the next one in a buffered
    // read, oldest first. Such a read costs no system call to start, but holds a workspace;
    // once a connection has waited through a whole sweep period it gives the workspace back.
    void EnlistWaiting(Connection& connection);
    void DelistWaiting(Connection& connection);
    void Sweep();

    ServiceCore& core;
    // Declared before the io_context: connections destroyed with the context give their
    // workspaces back to it and leave the list.
    WorkspacePool pool;
    Connection* oldestWaiting = nullptr;
    Connection* newestWaiting = nullptr;
    std::uint64_t sweeps = 0;
    bool sweeperArmed = false;
    // Only this worker's thread runs the context and starts its sockets' operations; others
    // only hand it new connections.
    asio::io_context context{platform::SingleThreadConcurrencyHint()};
    // Keeps run() going while the worker has no connection.
    asio::executor_work_guard<asio::io_context::executor_type> busy{context.get_executor()};
    // Declared after the context, which it needs to the end.
    asio::steady_timer sweeper{context};
};

void ServiceCore::StopWorkers() {
    for (auto& worker : workers) {
        worker->context.stop();
    }
}

// One admitted connection: its socket, and a workspace from its thread's pool while it has
// work. Between requests no coroutine runs for it: it is only this object, owned by a pending
// readiness wait, so an idle connection costs its socket and a few hundred bytes.
class Connection final : public RequestSource, public ResponseSink {
  public:
    Connection(StreamSocket socket, Worker& worker)
        : socket_(std::move(socket)), worker_(worker), settings_(worker.core.settings) {}
    // Runs when the last handler owning the connection finishes or is destroyed unfinished
    // (the io_context going away), which closes the socket and gives the admission back.
    ~Connection() override {
        if (waitingSince_ != kNotWaiting) {
            worker_.DelistWaiting(*this);
        }
        if (work_ != nullptr) {
            worker_.pool.Give(work_);
        }
        worker_.core.Release();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `fresh`: the socket was accepted on this thread and the event loop has not run since
    // (see platform::WaitUntilReadable, which also knows when a read has emptied it).
    static void WaitForRequest(std::unique_ptr<Connection> self, bool fresh);

    asio::awaitable<std::pair<std::error_code, std::size_t>>
    ReadSome(std::span<char> into) override {
        // Once a read has returned the end of the stream, Asio waits for a new readiness event
        // before reading again, and none ever comes: a second read would never complete. The
        // end is remembered instead (a request can still be answered after it, when the client
        // ends the stream inside a chunked body's trailer section).
        if (peerEnded_) {
            co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
        }
        auto [error, received] =
            co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kAwait);
        peerEnded_ = error == asio::error::eof;
        co_return std::pair{error, received};
    }
    bool HasPendingOutput() const override {
        return !work_->output.Empty();
    }
    asio::awaitable<std::error_code> FlushPendingOutput() override {
        return FlushOutput();
    }

    OutputBuffer& Output() override {
        return work_->output;
    }
    std::string& HeadScratch() override {
        return work_->head;
    }
    asio::awaitable<std::error_code> FlushOutput() override {
        std::error_code error;
        if (FlushAtOnce(error)) {
            co_return error;
        }
        const auto bytes = work_->output.Bytes();
        error =
            co_await WriteRest(socket_, std::array{asio::const_buffer(bytes.data(), bytes.size())});
        work_->output.Clear();
        co_return error;
    }
    // The part of a flush that needs no suspension: true when it is done (with `error` set if
    // the write failed), false when what is left in the buffer must still be written by
    // FlushOutput. Callers try it first, so a flush that the send buffer takes whole costs no
    // coroutine.
    bool FlushAtOnce(std::error_code& error, asio::socket_base::message_flags flags = 0) {
        OutputBuffer& output = work_->output;
        if (output.Empty()) {
            error = {};
            return true;
        }
        const auto bytes = output.Bytes();
        std::array buffers{asio::const_buffer(bytes.data(), bytes.size())};
        if (WriteAtOnce(socket_, buffers, error, flags)) {
            // After a failed write the connection ends; what was left is dropped either way.
            output.Clear();
            return true;
        }
        output.Consume(bytes.size() - buffers[0].size());
        return false;
    }
    asio::awaitable<std::error_code> TransmitFile(const platform::File& file,
                                                  std::int64_t count) override {
        OutputBuffer& output = work_->output;
        const std::error_code error =
            co_await platform::SendFileContent(socket_, output.Bytes(), file, 0, count);
        output.Clear();
        co_return error;
    }

  private:
    friend struct Worker;
    static constexpr std::uint64_t kNotWaiting = ~std::uint64_t{0};

    static void OnReadable(std::unique_ptr<Connection> self, std::error_code waitError);
    static void ServeActive(std::unique_ptr<Connection> self);
    // Serves requests as long as the client keeps sending them within a sweep period. True
    // when it stopped for want of requests and the connection may wait without buffers.
    asio::awaitable<bool> ServeWhileActive();
    // Answers the requests in the input buffer, and any that arrive while one is incomplete.
    // True when all are answered and flushed and the connection may wait for the next.
    asio::awaitable<bool> ServeBuffered();
    // Answers a failed first read.
    asio::awaitable<bool> AnswerReadFailure(std::error_code readError);
    // Answers the workspace's failureAnswer. It is handed over there, not as a parameter: GCC
    // 12 corrupted this nested coroutine's frame when it took the error as a parameter.
    asio::awaitable<void> AnswerFailure();

    // Flags for the write that ends an answer: the last write's when the connection closes
    // after it because the client asked, and the last read left nothing behind in the socket
    // with nothing reported since. A client that asks to close sends no further request, and
    // the close follows the write at once.
    asio::socket_base::message_flags AnswerWriteFlags(bool closeAfter) {
        const bool last =
            closeAfter && work_->request.connectionClose && !platform::MayHoldUnread(socket_);
        return last ? platform::LastWriteFlags() : 0;
    }

    void GiveWorkspaceBack() {
        worker_.pool.Give(std::exchange(work_, nullptr));
    }

    StreamSocket socket_;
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
};

void Connection::WaitForRequest(std::unique_ptr<Connection> self, bool fresh) {
    // Waiting for readiness rather than in a read needs no buffer. The handler owns the
    // connection: destroyed unrun when the io_context goes away, it closes it.
    StreamSocket& socket = self->socket_;
    platform::WaitUntilReadable(socket, fresh,
                                [self = std::move(self)](std::error_code error) mutable {
                                    OnReadable(std::move(self), error);
                                });
}

void Connection::OnReadable(std::unique_ptr<Connection> self, std::error_code waitError) {
    if (waitError) {
        return;
    }
    Connection& connection = *self;
    connection.work_ = connection.worker_.pool.Take();
    InputBuffer& input = connection.work_->input;
    std::error_code readError;
    const std::size_t received =
        platform::ReadAvailable(connection.socket_, input.FreeSpace(), readError);
    if (readError == asio::error::would_block) {
        connection.GiveWorkspaceBack();
        WaitForRequest(std::move(self), false);
        return;
    }
    if (readError || received == 0) {
        // Only a failed first read is answered; a client that goes away between requests, or
        // before its first one, gets nothing.
        if (connection.firstRequest_ && readError && readError != asio::error::eof) {
            asio::co_spawn(connection.worker_.context, connection.AnswerReadFailure(readError),
                           [self = std::move(self)](const std::exception_ptr&, bool) {});
        }
        return;
    }
    input.Commit(received);
    ServeActive(std::move(self));
}

void Connection::ServeActive(std::unique_ptr<Connection> self) {
    // The coroutine runs only while the connection is active; when it ends the connection
    // gives its workspace back and waits without one, or closes.
    Connection& connection = *self;
    asio::co_spawn(
        connection.worker_.context, connection.ServeWhileActive(),
        [self = std::move(self)](const std::exception_ptr& failure, bool keepOpen) mutable {
            if (failure || !keepOpen) {
                return;
            }
            self->GiveWorkspaceBack();
            WaitForRequest(std::move(self), false);
        });
}

asio::awaitable<bool> Connection::ServeWhileActive() {
    for (;;) {
        if (!co_await ServeBuffered()) {
            co_return false;
        }
        // A connection that has answered only what it was opened with may well stay quiet
        // (browsers keep such connections in reserve): it lets go of its buffers at once, and
        // the next connection takes them warm. One that came back for more waits for its next
        // request holding them, until a sweep finds it quiet.
        if (std::exchange(firstRequest_, false)) {
            co_return true;
        }
        const std::span<char> room = work_->input.FreeSpace();
        std::error_code error;
        std::size_t received = 0;
        // Once a read has emptied the socket and nothing has been reported since, an attempt
        // now would only find it empty: the connection waits for the report instead.
        bool attempt = platform::MayHoldUnread(socket_);
        if (attempt) {
            // The answer has just been written, so the client cannot have sent its next
            // request yet: other connections' work goes first, and the attempt that follows
            // usually finds the request waiting instead of coming back empty.
            co_await asio::post(asio::use_awaitable);
        }
        for (;;) {
            if (attempt) {
                received = platform::ReadAvailable(socket_, room, error);
                if (error != asio::error::would_block) {
                    break;
                }
            }
            attempt = true;
            // The socket was found empty and nothing has been reported since: the wait needs
            // no new registration, which WaitUntilReadable sees for itself.
            worker_.EnlistWaiting(*this);
            const auto [waitError] = co_await platform::WaitUntilReadable(socket_, false, kAwait);
            if (waitingSince_ != kNotWaiting) {
                worker_.DelistWaiting(*this);
            }
            // A wait that ended just before its sweep leaves the mark behind: clear it here.
            if (std::exchange(swept_, false) && waitError == asio::error::operation_aborted) {
                co_return true;
            }
            if (waitError) {
                co_return false;
            }
        }
        if (error || received == 0) {
            co_return false;
        }
        work_->input.Commit(received);
    }
}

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
        sweeperArmed = true;
        sweeper.expires_after(kSweepPeriod);
        sweeper.async_wait([this](std::error_code error) {
            if (!error) {
                Sweep();
            }
        });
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

void Worker::Sweep() {
    sweeperArmed = false;
    // Those enlisted before the previous sweep have waited at least a whole period. Cancelling
    // the read completes it with operation_aborted; the connection then lets go of its buffers.
    while (oldestWaiting != nullptr && oldestWaiting->waitingSince_ < sweeps) {
        Connection& connection = *oldestWaiting;
        DelistWaiting(connection);
        connection.swept_ = true;
        std::error_code ignored;
        connection.socket_.cancel(ignored);
    }
    ++sweeps;
    if (oldestWaiting != nullptr) {
        sweeperArmed = true;
        sweeper.expires_after(kSweepPeriod);
        sweeper.async_wait([this](std::error_code error) {
            if (!error) {
                Sweep();
            }
        });
    }
}

asio::awaitable<bool> Connection::AnswerReadFailure(std::error_code readError) {
    const RequestFailure readFailure{FailureKind::Socket, readError.message(), readError};
    work_->failureAnswer = MapConnectionFailure(readFailure);
    co_await AnswerFailure();
    co_return false;
}

asio::awaitable<bool> Connection::ServeBuffered() {
    Workspace& work = *work_;
    HttpRequest& request = work.request;
    HttpResponse& response = work.response;
    for (;;) {
        response.Reset();
        // The usual request arrived whole and is taken without suspending.
        RequestFailure failure;
        if (std::optional<RequestFailure> buffered = TakeBufferedHead(work.input, request)) {
            failure = std::move(*buffered);
        } else {
            failure = co_await ReadRequestHead(*this, work.input, request);
        }
        if (failure.kind == FailureKind::ClosedQuietly) {
            co_await FlushOutput();
            co_return false;
        }
        if (failure.Failed()) {
            work.failureAnswer = MapConnectionFailure(failure);
            co_await AnswerFailure();
            co_return false;
        }
        if (settings_.getAndHeadOnly && request.method != "GET" && request.method != "HEAD") {
            work.failureAnswer = MethodRefusedError();
            co_await AnswerFailure();
            co_return false;
        }
        if (request.Header("Expect") == "100-continue") {
            // Flushed at once: the client holds its body back until it sees this.
            if (work.output.FreeSpace().size() < kContinueAnswer.size()) {
                if (const std::error_code error = co_await FlushOutput()) {
                    co_return false;
                }
            }
            work.output.Put(kContinueAnswer);
            if (const std::error_code error = co_await FlushOutput()) {
                co_return false;
            }
        }
        if (request.contentLength != kNoBody) {
            failure = co_await ReadRequestBody(*this, work.input, request, settings_);
            if (failure.Failed()) {
                work.failureAnswer = MapConnectionFailure(failure);
                co_await AnswerFailure();
                co_return false;
            }
        }

        bool closeAfter = !settings_.keepAlive || request.connectionClose;
        worker_.core.handler.DispatchRequest(request, response);
        // Only after dispatch, so the failure answers above always carry their body.
        if (request.method == "HEAD") {
            response.SetSkipBody();
        }
        closeAfter = closeAfter || response.ConnectionClose();
        if (closeAfter) {
            response.SetConnectionClose();
        } else if (!request.http11) {
            response.SetHeader("Connection", "keep-alive");
        }

        // An answer that fits the buffer, a small file's included, is written into it without
        // a suspension; the rest go through the coroutine that can wait for the socket.
        const std::string_view date = worker_.core.DateText();
        switch (SerializeIntoBuffer(response, settings_, date, work.output, work.head)) {
        case BufferedWrite::Written:
            break;
        case BufferedWrite::Failed:
            co_return false;
        case BufferedWrite::Deferred:
            if (co_await SerializeResponse(response, settings_, date, *this)) {
                co_return false;
            }
            break;
        }
        // With the next request already buffered the answer waits, so a burst of pipelined
        // requests is answered in one write; the reader flushes before it waits for the client.
        if ((closeAfter || work.input.Empty()) && !work.output.Empty()) {
            std::error_code error;
            if (!FlushAtOnce(error, AnswerWriteFlags(closeAfter))) {
                error = co_await FlushOutput();
            }
            if (error) {
                co_return false;
            }
        }
        if (closeAfter) {
            co_return false;
        }
        if (work.input.Empty()) {
            // A client that ended its stream after a complete request has been answered; no
            // readiness wait would ever report anything more.
            co_return !peerEnded_;
        }
    }
}

asio::awaitable<void> Connection::AnswerFailure() {
    const ConnectionError error = work_->failureAnswer;
    HttpResponse& response = work_->response;
    response.Reset();
    worker_.core.handler.RespondToError(error.status, error.message, response);
    response.SetConnectionClose();
    // Answers to earlier pipelined requests still buffered go out first, in the same write.
    if (co_await SerializeResponse(response, settings_, worker_.core.DateText(), *this)) {
        co_return;
    }
    co_await FlushOutput();
}

asio::awaitable<void> RefuseConnection(ServiceCore& core, StreamSocket socket) {
    std::string reply;
    FormatOverloadReply(core.settings, core.DateText(), reply);
    // Nothing is read first: the reply goes out at once and the socket closes with the frame.
    co_await asio::async_write(socket, asio::buffer(reply), kAwait);
}

// Runs on the first worker. Accepted sockets are dealt round the workers, each created on
// the io_context that will serve it.
asio::awaitable<void> AcceptConnections(ServiceCore& core, std::promise<void>* begun) {
    const auto executor = co_await asio::this_coro::executor;
    if (begun != nullptr) {
        begun->set_value();
    }
    asio::steady_timer pause(executor);
    std::size_t next = 0;
    for (;;) {
        Worker& worker = *core.workers[next];
        // Accepted non-blocking: the read after a readiness wait must return at once when the
        // wait woke for nothing.
        auto [error, socket] = co_await platform::AcceptConnection(*core.acceptor, worker.context);
        if (error) {
            const platform::AcceptFailure kind = platform::ClassifyAcceptFailure(error);
            if (kind == platform::AcceptFailure::RetryLater) {
                // Out of descriptors or memory: waiting lets connections end and free them;
                // giving up would end the whole service over a passing shortage.
                pause.expires_after(kAcceptRetryPause);
                co_await pause.async_wait(kAwait);
                continue;
            }
            if (kind == platform::AcceptFailure::SkipPeer) {
                continue;
            }
            core.acceptResult =
                kind == platform::AcceptFailure::ListenerGone ? std::error_code{} : error;
            // The accept loop's end is the service's end; running connections are not waited for.
            core.StopWorkers();
            co_return;
        }
        next = next + 1 == core.workers.size() ? 0 : next + 1;
        if (core.TryAdmit()) {
            // The connection gives the admission back as it closes, so a client that sees its
            // connection end can connect again at once.
            auto connection = std::make_unique<Connection>(std::move(socket), worker);
            // A new connection is usually accepted before its request arrives, and a read at
            // once would mostly find nothing: it waits first, without buffers, and a request
            // already there is reported at the event loop's next turn. Starting only queues
            // that wait, so this thread's own connections start here, not through the queue.
            // Their event loop has not polled since they were registered, so nothing reported
            // for them can have been passed over; another worker's loop may already have.
            const bool fresh = worker.context.get_executor().running_in_this_thread();
            asio::dispatch(worker.context, [connection = std::move(connection), fresh]() mutable {
                Connection::WaitForRequest(std::move(connection), fresh);
            });
        } else {
            asio::co_spawn(worker.context, RefuseConnection(core, std::move(socket)),
                           asio::detached);
        }
    }
}

unsigned ThreadCount(unsigned threads) {
    return threads != 0 ? threads : platform::UsableProcessorCount();
}

} // namespace

struct ConnectionService::State : ServiceCore {
    using ServiceCore::ServiceCore;

    // The first worker exists from the start: the listener is opened on its io_context.
    void AddWorkers(unsigned count) {
        while (workers.size() < count) {
            workers.push_back(std::make_unique<Worker>(*this));
        }
    }
};

ConnectionService::ConnectionService(const ServiceSettings& settings, RequestHandler& handler)
    : state_(std::make_unique<State>(settings, handler)) {
    state_->AddWorkers(1);
}

ConnectionService::~ConnectionService() {
    Stop();
}

std::error_code ConnectionService::Listen(const std::string& host, std::uint16_t port) {
    if (state_->workers.empty()) {
        return asio::error::make_error_code(asio::error::bad_descriptor);
    }
    platform::Result<tcp::acceptor> opened =
        platform::OpenListener(state_->workers.front()->context, host, port);
    if (!opened) {
        return opened.Error();
    }
    std::error_code error;
    const tcp::endpoint local = opened->local_endpoint(error);
    if (error) {
        return error;
    }
    state_->acceptor.emplace(std::move(*opened));
    state_->localPort = local.port();
    state_->localAddress = local.address().to_string() + ":" + std::to_string(local.port());
    return {};
}

std::string ConnectionService::LocalAddressText() const {
    return state_->localAddress;
}

std::uint16_t ConnectionService::LocalPort() const {
    return state_->localPort;
}

std::error_code ConnectionService::Serve(unsigned threads) {
    if (state_->workers.empty() || !state_->acceptor) {
        return asio::error::make_error_code(asio::error::bad_descriptor);
    }
    state_->AddWorkers(ThreadCount(threads));
    asio::co_spawn(state_->workers.front()->context, AcceptConnections(*state_, nullptr),
                   asio::detached);
    for (std::size_t i = 1; i < state_->workers.size(); ++i) {
        state_->threads.emplace_back(
            [worker = state_->workers[i].get()] { worker->context.run(); });
    }
    state_->workers.front()->context.run();
    // The accept loop has ended (or Stop was called): the other workers stop with it.
    state_->StopWorkers();
    for (auto& thread : state_->threads) {
        thread.join();
    }
    state_->threads.clear();
    return state_->acceptResult;
}

void ConnectionService::Start(unsigned threads) {
    if (state_->workers.empty() || !state_->acceptor) {
        return;
    }
    state_->AddWorkers(ThreadCount(threads));
    std::promise<void> begun;
    std::future<void> accepting = begun.get_future();
    asio::co_spawn(state_->workers.front()->context, AcceptConnections(*state_, &begun),
                   asio::detached);
    for (auto& worker : state_->workers) {
        state_->threads.emplace_back([context = &worker->context] { context->run(); });
    }
    accepting.wait();
}

void ConnectionService::Stop() {
    if (state_->workers.empty()) {
        return;
    }
    state_->StopWorkers();
    for (auto& thread : state_->threads) {
        thread.join();
    }
    state_->threads.clear();
    // With no thread left running them, tearing the io_contexts down from here is safe; doing
    // so destroys every connection still open, which closes its socket.
    state_->acceptor.reset();
    state_->workers.clear();
}

std::int64_t ConnectionService::ActiveConnections() const {
    return state_->connections.load(std::memory_order_acquire);
}

std::int64_t ConnectionService::BusyWorkspaces() const {
    std::int64_t busy = 0;
    for (const auto& worker : state_->workers) {
        busy += worker->pool.Busy();
    }
    return busy;
}

} // namespace portico::server
