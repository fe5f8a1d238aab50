#include "engine/Connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <array>
#include <exception>
#include <optional>
#include <string_view>

#include "engine/Await.hpp"
#include "engine/ServiceCore.hpp"
#include "engine/Worker.hpp"
#include "engine/WorkspacePool.hpp"
#include "http/ConnectionErrorMapper.hpp"
#include "http/ConnectionRules.hpp"
#include "http/InputBuffer.hpp"

namespace portico::engine {

using namespace http;

namespace {

using platform::StreamSocket;

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

Connection::Connection(platform::ConnectionSocket socket, Worker& worker)
    : socket_(std::move(socket)), worker_(worker), settings_(worker.core.settings) {}

Connection::~Connection() {
    if (waitingSince_ != kNotWaiting) {
        worker_.DelistWaiting(*this);
    }
    if (work_ != nullptr) {
        worker_.pool.Give(work_);
    }
    worker_.core.admission.Release();
}

platform::Task<std::pair<std::error_code, std::size_t>> Connection::ReadSome(std::span<char> into) {
    // The end of the stream is remembered: a request can still be answered after it, when
    // the client ends the stream inside a chunked body's trailer section.
    if (peerEnded_) {
        co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    }
    if (!drained_) {
        const platform::Received received = TakeAvailable(into);
        if (received.error != asio::error::would_block) {
            co_return std::pair{received.error, received.count};
        }
    }
    const platform::Received received = co_await ReceiveWhenReady(into);
    co_return std::pair{received.error, received.count};
}

platform::Task<platform::Received> Connection::ReceiveWhenReady(std::span<char> into) {
    // A read left waiting is carried out by the event loop as soon as the readiness report
    // comes, where a readiness wait would cost a system call to re-arm each time.
    const auto [error, count] =
        co_await socket_.Waitable().async_receive(asio::buffer(into.data(), into.size()), kAwait);
    // A stream socket's read that fills less than it was given took everything queued; what
    // arrives later is reported afresh.
    drained_ = count < into.size();
    peerEnded_ = error == asio::error::eof;
    co_return platform::Received{count, error, drained_};
}

platform::Received Connection::TakeAvailable(std::span<char> into) {
    const platform::Received received = platform::ReadAvailable(socket_, into);
    drained_ = received.drained;
    peerEnded_ = received.error == asio::error::eof;
    return received;
}

bool Connection::HasPendingOutput() const {
    return !work_->output.Empty();
}

platform::Task<std::error_code> Connection::FlushPendingOutput() {
    return FlushOutput();
}

OutputBuffer& Connection::Output() {
    return work_->output;
}

std::string& Connection::HeadScratch() {
    return work_->head;
}

WriteResult Connection::TryFlush(asio::socket_base::message_flags flags) {
    OutputBuffer& output = work_->output;
    if (output.Empty()) {
        return {};
    }
    const auto bytes = output.Bytes();
    std::array buffers{asio::const_buffer(bytes.data(), bytes.size())};
    const WriteResult result = WriteAvailable(socket_, buffers, flags);
    if (result.outcome == WriteOutcome::WaitingForRoom) {
        output.Consume(bytes.size() - buffers[0].size());
    } else {
        // After a failed write the connection ends; what was left is dropped either way.
        output.Clear();
    }
    return result;
}

platform::Task<std::error_code> Connection::FlushOutput() {
    if (const WriteResult attempt = TryFlush(); attempt.outcome != WriteOutcome::WaitingForRoom) {
        co_return attempt.error;
    }
    const auto bytes = work_->output.Bytes();
    const std::array buffers{asio::const_buffer(bytes.data(), bytes.size())};
    const std::error_code error = co_await WriteRemaining(socket_, buffers);
    work_->output.Clear();
    co_return error;
}

platform::Task<std::error_code> Connection::TransmitFile(const platform::File& file,
                                                         std::int64_t count) {
    OutputBuffer& output = work_->output;
    const std::error_code error =
        co_await platform::SendFileContent(socket_, output.Bytes(), file, 0, count);
    output.Clear();
    co_return error;
}

void Connection::GiveWorkspaceBack() {
    worker_.pool.Give(std::exchange(work_, nullptr));
}

void Connection::WaitForRequest(std::unique_ptr<Connection> self) {
    // Waiting for readiness rather than in a read needs no buffer.
    platform::ArrivalWatch& arrivals = self->worker_.arrivals;
    platform::ConnectionSocket& socket = self->socket_;
    arrivals.Watch(socket, std::move(self));
}

void Connection::Begin(std::unique_ptr<Connection> self, bool arrivesWithRequest) {
    if (arrivesWithRequest) {
        // A read that finds nothing after all waits like any other.
        OnReadable(std::move(self), {});
    } else {
        WaitForRequest(std::move(self));
    }
}

void Connection::Arrived(std::unique_ptr<platform::ArrivalOwner> self, std::error_code error) {
    OnReadable(std::unique_ptr<Connection>(static_cast<Connection*>(self.release())), error);
}

void Connection::OnReadable(std::unique_ptr<Connection> self, std::error_code waitError) {
    if (waitError) {
        return;
    }
    Connection& connection = *self;
    connection.work_ = connection.worker_.pool.Take();
    InputBuffer& input = connection.work_->input;
    const auto [received, readError, drained] = connection.TakeAvailable(input.FreeSpace());
    if (readError == asio::error::would_block) {
        connection.GiveWorkspaceBack();
        WaitForRequest(std::move(self));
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
        [self = std::move(self)](const std::exception_ptr& failure, Served served) mutable {
            if (failure || served == Served::Close) {
                return;
            }
            if (served == Served::AnsweredLast) {
                EndAfterLastAnswer(std::move(self));
                return;
            }
            // A connection kept open is handed to Asio now, while its thread is busy with it
            // alone: it will wait in Asio's read once it comes back for more, and Asio's state
            // for it, which Asio keeps for reuse and never frees, is then not allocated among
            // the workspaces of a crowd of returning clients, where it would keep the
            // allocator from giving their memory back.
            self->socket_.Waitable();
            self->GiveWorkspaceBack();
            WaitForRequest(std::move(self));
        });
}

void Connection::EndAfterLastAnswer(std::unique_ptr<Connection> self) {
    // The connection ends before its stream does: a client that sees the end and connects
    // again finds the workspace and its place among the admitted given back. The end of the
    // stream then leaves with the answer's bytes, and only the socket waits, to be closed one
    // round of the event loop later, after the other connections' work: side by side that
    // cost 1 to 2 % less CPU per connection than closing at once, under a connection per
    // request. Bytes the client sends meanwhile are never read; the answer is on its way
    // before the close that resets them.
    asio::io_context& context = self->worker_.context;
    platform::ConnectionSocket socket = std::move(self->socket_);
    self.reset();
    platform::EndSending(socket);
    asio::post(context, [socket = std::move(socket)] {});
}

platform::Task<Connection::Served> Connection::ServeWhileActive() {
    for (;;) {
        if (const Served served = co_await ServeBuffered(); served != Served::WaitForMore) {
            co_return served;
        }
        // A connection that has answered only what it was opened with may well stay quiet
        // (browsers keep such connections in reserve): it lets go of its buffers at once, and
        // the next connection takes them warm. One that came back for more waits for its next
        // request holding them, until a sweep finds it quiet.
        if (std::exchange(firstRequest_, false)) {
            co_return Served::WaitForMore;
        }
        // The answer has just been written, so the client cannot have sent its next request
        // yet: other connections' work goes first, and the read that follows usually finds the
        // request waiting. That read is made on the spot, so the request is served without
        // another round through the event loop (Asio hands even a read that completes at once
        // back through its queue). A connection whose attempt found nothing goes to Asio's
        // read, and waits there for the next report (a read left waiting costs no system call
        // to re-arm, where a readiness wait costs one).
        co_await asio::post(platform::kUseTask);
        platform::Received received = TakeAvailable(work_->input.FreeSpace());
        if (received.error == asio::error::would_block) {
            worker_.EnlistWaiting(*this);
            received = co_await ReceiveWhenReady(work_->input.FreeSpace());
            if (waitingSince_ != kNotWaiting) {
                worker_.DelistWaiting(*this);
            }
            // A read that ended just before its sweep leaves the mark behind: clear it here.
            if (std::exchange(swept_, false) && received.error == asio::error::operation_aborted) {
                co_return Served::WaitForMore;
            }
        }
        if (received.error || received.count == 0) {
            co_return Served::Close;
        }
        work_->input.Commit(received.count);
    }
}

platform::Task<bool> Connection::AnswerReadFailure(std::error_code readError) {
    const RequestFailure readFailure{FailureKind::Socket, readError.message(), readError};
    work_->failureAnswer = MapConnectionFailure(readFailure);
    co_await AnswerFailure();
    co_return false;
}

platform::Task<Connection::Served> Connection::ServeBuffered() {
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
            co_return Served::Close;
        }
        if (failure.Failed()) {
            work.failureAnswer = MapConnectionFailure(failure);
            co_await AnswerFailure();
            co_return Served::Close;
        }
        switch (RuleBeforeBody(request, settings_)) {
        case BeforeBody::Refuse:
            work.failureAnswer = MethodRefusedError();
            co_await AnswerFailure();
            co_return Served::Close;
        case BeforeBody::SendContinue:
            // Flushed at once: the client holds its body back until it sees this.
            if (work.output.FreeSpace().size() < kContinueAnswer.size()) {
                if (const std::error_code error = co_await FlushOutput()) {
                    co_return Served::Close;
                }
            }
            work.output.Put(kContinueAnswer);
            if (const std::error_code error = co_await FlushOutput()) {
                co_return Served::Close;
            }
            break;
        case BeforeBody::ReadBody:
            break;
        }
        if (request.contentLength != kNoBody) {
            failure = co_await ReadRequestBody(*this, work.input, request, settings_);
            if (failure.Failed()) {
                work.failureAnswer = MapConnectionFailure(failure);
                co_await AnswerFailure();
                co_return Served::Close;
            }
        }

        worker_.core.handler.DispatchRequest(request, response);
        const bool closeAfter = SettleAnswer(request, settings_, response);

        // An answer whose body is in memory and fits the buffer is written into it without a
        // suspension; the rest go through the coroutine that can wait for the socket.
        const std::string_view date = worker_.core.DateText();
        if (!SerializeIntoBuffer(response, settings_, date, work.output) &&
            co_await SerializeResponse(response, settings_, date, *this)) {
            co_return Served::Close;
        }
        // With the next request already buffered the answer waits, so a burst of pipelined
        // requests is answered in one write; the reader flushes before it waits for the client.
        if ((closeAfter || work.input.Empty()) && !work.output.Empty()) {
            // The answer leaves at once. Holding it back until the other connections' work of
            // this round of the event loop was done, so that a client serving many connections
            // was woken for several answers at once, cost a round through the event loop per
            // answer, and side by side that came to cost more than it saved.
            const WriteResult written = TryFlush(closeAfter ? platform::LastWriteFlags()
                                                            : asio::socket_base::message_flags{});
            if (written.outcome == WriteOutcome::Failed ||
                (written.outcome == WriteOutcome::WaitingForRoom && co_await FlushOutput())) {
                co_return Served::Close;
            }
        }
        if (closeAfter) {
            co_return Served::AnsweredLast;
        }
        if (work.input.Empty()) {
            // A client that ended its stream after a complete request has been answered; no
            // readiness wait would ever report anything more.
            co_return peerEnded_ ? Served::Close : Served::WaitForMore;
        }
    }
}

platform::Task<void> Connection::AnswerFailure() {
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

} // namespace portico::engine
