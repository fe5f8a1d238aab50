#include "server/ConnectionService.hpp"

#include "platform/Sockets.hpp"
#include "server/ConnectionErrorMapper.hpp"
#include "server/DateCache.hpp"
#include "server/InputBuffer.hpp"
#include "server/OverloadReply.hpp"
#include "server/RequestReader.hpp"
#include "server/ResponseWriter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace portico::server {

namespace {

using asio::ip::tcp;

// Every await yields its error as a value: no exception ever crosses a connection's loop.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

// What the accept loop and every connection share. All of it outlives the connections: the
// io_context, declared last, is destroyed first, and with it every connection still running.
struct ServiceCore {
    ServiceCore(const ServiceSettings& serviceSettings, RequestHandler& requestHandler)
        : settings(serviceSettings), handler(requestHandler) {}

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
        return true;
    }

    std::string_view DateText() const {
        // Without Date headers the refresher is never started.
        return settings.sendDateHeader ? DateCache::Shared().Current() : std::string_view{};
    }

    const ServiceSettings settings;
    RequestHandler& handler;
    std::atomic<std::int64_t> connections{0};
    std::error_code acceptResult;
    std::string localAddress;
    std::uint16_t localPort = 0;
    std::vector<std::thread> threads;
    std::unique_ptr<asio::io_context> context;
    std::optional<tcp::acceptor> acceptor;
};

// One admitted connection: its socket and the two buffers it keeps for its whole life, plus
// the request and response it reuses (their capacity too) from one request to the next.
class Connection final : public RequestSource, public ResponseSink {
  public:
    Connection(tcp::socket socket, ServiceCore& core)
        : socket_(std::move(socket)), core_(core), settings_(core.settings),
          input_(core.settings.readBufferBytes), output_(core.settings.writeBufferBytes) {
        response_.SetNormalizeHeaderNames(settings_.normalizeHeaderNames);
    }

    asio::awaitable<void> Serve();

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
        return !output_.Empty();
    }
    asio::awaitable<std::error_code> FlushPendingOutput() override {
        return FlushOutput();
    }

    OutputBuffer& Output() override {
        return output_;
    }
    std::string& HeadScratch() override {
        return head_;
    }
    asio::awaitable<std::error_code> FlushOutput() override {
        if (output_.Empty()) {
            co_return std::error_code{};
        }
        const auto bytes = output_.Bytes();
        auto [error, written] =
            co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAwait);
        // After a failed write the connection ends; what was left is dropped either way.
        output_.Clear();
        co_return error;
    }
    asio::awaitable<std::error_code> TransmitFile(const platform::File& file,
                                                  std::int64_t count) override {
        co_return co_await platform::SendFileContent(socket_, file, 0, count);
    }

  private:
    // Answers failureAnswer_. It is handed over in a member, not as a parameter: GCC 12
    // corrupted this nested coroutine's frame when it took the error as a parameter.
    asio::awaitable<void> AnswerFailure();

    tcp::socket socket_;
    ServiceCore& core_;
    const ServiceSettings& settings_;
    InputBuffer input_;
    OutputBuffer output_;
    std::string head_;
    HttpRequest request_;
    HttpResponse response_;
    ConnectionError failureAnswer_;
    bool peerEnded_ = false;
};

asio::awaitable<void> Connection::Serve() {
    for (bool firstRequest = true;; firstRequest = false) {
        if (input_.Empty()) {
            // Waiting here rather than inside the reader keeps an idle connection's suspended
            // state to this one frame; the output buffer is always empty at this point.
            const std::pair<std::error_code, std::size_t> waited =
                co_await ReadSome(input_.FreeSpace());
            if (waited.first || waited.second == 0) {
                // Only a failed first read is answered; a client that goes away between
                // requests, or before its first one, gets nothing.
                if (firstRequest && waited.first && waited.first != asio::error::eof) {
                    const RequestFailure readFailure{FailureKind::Socket, waited.first.message(),
                                                     waited.first};
                    failureAnswer_ = MapConnectionFailure(readFailure);
                    co_await AnswerFailure();
                }
                co_return;
            }
            input_.Commit(waited.second);
        }

        request_.Reset();
        response_.Reset();
        RequestFailure failure = co_await ReadRequestHead(*this, input_, request_);
        if (failure.kind == FailureKind::ClosedQuietly) {
            co_await FlushOutput();
            co_return;
        }
        if (failure.Failed()) {
            failureAnswer_ = MapConnectionFailure(failure);
            co_await AnswerFailure();
            co_return;
        }
        if (settings_.getAndHeadOnly && request_.method != "GET" && request_.method != "HEAD") {
            failureAnswer_ = MethodRefusedError();
            co_await AnswerFailure();
            co_return;
        }
        if (request_.Header("Expect") == "100-continue") {
            // Flushed at once: the client holds its body back until it sees this.
            if (output_.FreeSpace().size() < kContinueAnswer.size()) {
                if (const std::error_code error = co_await FlushOutput()) {
                    co_return;
                }
            }
            output_.Put(kContinueAnswer);
            if (const std::error_code error = co_await FlushOutput()) {
                co_return;
            }
        }
        failure = co_await ReadRequestBody(*this, input_, request_, settings_);
        if (failure.Failed()) {
            failureAnswer_ = MapConnectionFailure(failure);
            co_await AnswerFailure();
            co_return;
        }

        bool closeAfter = !settings_.keepAlive || request_.connectionClose;
        core_.handler.DispatchRequest(request_, response_);
        // Only after dispatch, so the failure answers above always carry their body.
        if (request_.method == "HEAD") {
            response_.SetSkipBody();
        }
        closeAfter = closeAfter || response_.ConnectionClose();
        if (closeAfter) {
            response_.SetConnectionClose();
        } else if (!request_.http11) {
            response_.SetHeader("Connection", "keep-alive");
        }

        if (co_await SerializeResponse(response_, settings_, core_.DateText(), *this)) {
            co_return;
        }
        // With the next request already buffered the answer waits, so a burst of pipelined
        // requests is answered in one write; the reader flushes before it waits for the client.
        if (closeAfter || input_.Empty()) {
            if (const std::error_code error = co_await FlushOutput()) {
                co_return;
            }
        }
        if (closeAfter) {
            co_return;
        }
    }
}

asio::awaitable<void> Connection::AnswerFailure() {
    const ConnectionError error = failureAnswer_;
    response_.Reset();
    core_.handler.RespondToError(error.status, error.message, response_);
    response_.SetConnectionClose();
    // Answers to earlier pipelined requests still buffered go out first, in the same write.
    if (co_await SerializeResponse(response_, settings_, core_.DateText(), *this)) {
        co_return;
    }
    co_await FlushOutput();
}

// Gives the admission back when the connection's coroutine ends, also when the io_context
// destroys it unfinished. It is declared after the Connection, so the count is lowered just
// before the socket closes: a client that sees its connection end can connect again at once.
struct AdmissionRelease {
    std::atomic<std::int64_t>& connections;
    ~AdmissionRelease() {
        connections.fetch_sub(1, std::memory_order_acq_rel);
    }
};

asio::awaitable<void> ServeConnection(ServiceCore& core, tcp::socket socket) {
    Connection connection(std::move(socket), core);
    AdmissionRelease release{core.connections};
    co_await connection.Serve();
}

asio::awaitable<void> RefuseConnection(ServiceCore& core, tcp::socket socket) {
    std::string reply;
    FormatOverloadReply(core.settings, core.DateText(), reply);
    // Nothing is read first: the reply goes out at once and the socket closes with the frame.
    co_await asio::async_write(socket, asio::buffer(reply), kAwait);
}

asio::awaitable<void> AcceptConnections(ServiceCore& core, std::promise<void>* begun) {
    const auto executor = co_await asio::this_coro::executor;
    if (begun != nullptr) {
        begun->set_value();
    }
    asio::steady_timer pause(executor);
    for (;;) {
        auto [error, socket] = co_await core.acceptor->async_accept(kAwait);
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
            core.context->stop();
            co_return;
        }
        platform::ConfigureAcceptedSocket(socket);
        if (core.TryAdmit()) {
            asio::co_spawn(executor, ServeConnection(core, std::move(socket)), asio::detached);
        } else {
            asio::co_spawn(executor, RefuseConnection(core, std::move(socket)), asio::detached);
        }
    }
}

unsigned ThreadCount(unsigned threads) {
    return threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

struct ConnectionService::State : ServiceCore {
    using ServiceCore::ServiceCore;
};

ConnectionService::ConnectionService(const ServiceSettings& settings, RequestHandler& handler)
    : state_(std::make_unique<State>(settings, handler)) {
    state_->context = std::make_unique<asio::io_context>();
}

ConnectionService::~ConnectionService() {
    Stop();
}

std::error_code ConnectionService::Listen(const std::string& host, std::uint16_t port) {
    platform::Result<tcp::acceptor> opened = platform::OpenListener(*state_->context, host, port);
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
    if (!state_->context || !state_->acceptor) {
        return asio::error::make_error_code(asio::error::bad_descriptor);
    }
    asio::co_spawn(*state_->context, AcceptConnections(*state_, nullptr), asio::detached);
    for (unsigned i = 1; i < ThreadCount(threads); ++i) {
        state_->threads.emplace_back([context = state_->context.get()] { context->run(); });
    }
    state_->context->run();
    for (auto& thread : state_->threads) {
        thread.join();
    }
    state_->threads.clear();
    return state_->acceptResult;
}

void ConnectionService::Start(unsigned threads) {
    if (!state_->context || !state_->acceptor) {
        return;
    }
    std::promise<void> begun;
    std::future<void> accepting = begun.get_future();
    asio::co_spawn(*state_->context, AcceptConnections(*state_, &begun), asio::detached);
    for (unsigned i = 0; i < ThreadCount(threads); ++i) {
        state_->threads.emplace_back([context = state_->context.get()] { context->run(); });
    }
    accepting.wait();
}

void ConnectionService::Stop() {
    if (!state_->context) {
        return;
    }
    state_->context->stop();
    for (auto& thread : state_->threads) {
        thread.join();
    }
    state_->threads.clear();
    // With no thread left running it, tearing the io_context down from here is safe; doing so
    // destroys every connection still open, which closes its socket.
    state_->acceptor.reset();
    state_->context.reset();
}

std::int64_t ConnectionService::ActiveConnections() const {
    return state_->connections.load(std::memory_order_acquire);
}

} // namespace portico::server
