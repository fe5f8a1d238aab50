#include "engine/Connection.hpp"

#include "engine/ServiceCore.hpp"
#include "engine/Worker.hpp"
#include "engine/WorkspacePool.hpp"
#include "http/ConnectionErrorMapper.hpp"
#include "http/ConnectionRules.hpp"

#include <asio/error.hpp>

#include <optional>
#include <string_view>

namespace portico::engine {

namespace {

using http::FailureKind;
using http::RequestFailure;

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

Connection::Connection(Transport& transport, Worker& worker)
    : transport_(transport), worker_(worker), settings_(worker.core.settings) {}

Connection::~Connection() {
    End();
}

void Connection::End() {
    if (std::exchange(ended_, true)) {
        return;
    }
    if (work_ != nullptr) {
        worker_.pool.Give(std::exchange(work_, nullptr));
    }
    worker_.core.admission.Release();
}

platform::Task<void> Connection::Serve() {
    // The connection ends with its loop, however the loop ends, and before its socket closes:
    // the workspace goes to the next connection at once, and a client that sees the end of
    // the stream and connects again finds its place among the admitted given back.
    struct EndWithLoop {
        Connection& connection;
        ~EndWithLoop() {
            connection.End();
        }
    } const endWithLoop{*this};
    work_ = worker_.pool.Take();
    for (;;) {
        // 1. Answer the request whose head is in the buffer. A head that arrives in pieces is
        //    scanned once: each call resumes where the last one stopped.
        if (std::optional<RequestFailure> head =
                TakeBufferedHead(work_->input, work_->request, work_->scan)) {
            RequestFailure failure = std::move(*head);
            // Most requests have no body and ask for nothing before one.
            if (!failure.Failed() &&
                (work_->request.contentLength != http::kNoBody ||
                 http::RuleBeforeBody(work_->request, settings_) != http::BeforeBody::ReadBody)) {
                failure = co_await ReadBody();
            }
            if (failure.Failed()) {
                // A connection whose send failed on the way is finished: nothing more goes out.
                if (failure.kind != FailureKind::ClosedQuietly && !broken_) {
                    work_->failureAnswer = http::MapConnectionFailure(failure);
                    co_await AnswerFailure();
                }
                co_return;
            }
            firstRequest_ = false;
            http::HttpResponse& response = work_->response;
            response.Reset();
            worker_.core.handler.DispatchRequest(work_->request, response);
            const bool closeAfter = http::SettleAnswer(work_->request, settings_, response);
            lastAnswer_ = closeAfter;
            // An answer held in memory that fits the buffer is written without a suspension;
            // the rest go through the writer that can wait for the socket.
            const std::string_view date = worker_.core.DateText();
            if (!http::SerializeIntoBuffer(response, settings_, date, work_->output)) {
                const std::error_code error =
                    co_await http::SerializeResponse(response, settings_, date, *this);
                if (error) {
                    co_return;
                }
            }
            if (closeAfter) {
                if (!SendLastAtOnce()) {
                    co_await FinishLastSend();
                }
                co_return;
            }
            // Answers to pipelined requests collect in the buffer and leave together, before
            // the connection next waits for the client.
            continue;
        }

        // 2. Take what has arrived.
        const Received received = transport_.Receive(work_->input.FreeSpace());
        if (received.error == asio::error::would_block) {
            co_await WaitForBytes(work_->input.Empty());
            if (broken_) {
                co_return;
            }
            if (work_ == nullptr) {
                work_ = worker_.pool.Take();
            }
            continue;
        }
        if (received.count == 0) {
            // The stream ended, or reading failed. Between requests the client gets nothing;
            // inside a head, or at a first request whose read failed, the failure is answered.
            std::error_code readError =
                received.error == asio::error::eof ? std::error_code{} : received.error;
            if (!work_->input.Empty() || (firstRequest_ && readError)) {
                const RequestFailure failure =
                    HeadInterrupted(work_->input, work_->request, readError);
                if (failure.kind != FailureKind::ClosedQuietly) {
                    work_->failureAnswer = http::MapConnectionFailure(failure);
                    co_await AnswerFailure();
                    co_return;
                }
            }
            // Answers to the requests that came before the end still go out.
            if (!work_->output.Empty()) {
                if (!SendLastAtOnce()) {
                    co_await FinishLastSend();
                }
            }
            co_return;
        }
        work_->input.Commit(received.count);
    }
}

platform::Task<RequestFailure> Connection::ReadBody() {
    http::HttpRequest& request = work_->request;
    switch (http::RuleBeforeBody(request, settings_)) {
    case http::BeforeBody::Refuse:
        co_return RequestFailure{FailureKind::MethodRefused, {}, {}};
    case http::BeforeBody::SendContinue:
        // It leaves before the connection waits for the body, which the client holds back
        // until it sees this.
        if (!work_->output.MakeRoom(kContinueAnswer.size())) {
            const std::error_code error = co_await SendAll(false);
            if (error) {
                co_return http::ClosedQuietly(error);
            }
        }
        work_->output.Put(kContinueAnswer);
        break;
    case http::BeforeBody::ReadBody:
        break;
    }
    if (request.contentLength == http::kNoBody) {
        co_return http::NoFailure();
    }
    co_return co_await ReadRequestBody(*this, work_->input, request, settings_);
}

platform::Task<std::pair<std::error_code, std::size_t>> Connection::ReadSome(std::span<char> into) {
    for (;;) {
        const Received received = transport_.Receive(into);
        if (received.error != asio::error::would_block) {
            co_return std::pair{received.error, received.count};
        }
        co_await WaitForBytes(false);
        if (broken_) {
            co_return std::pair{std::error_code(asio::error::broken_pipe), std::size_t{0}};
        }
    }
}

// Not a coroutine: when the output leaves at once, which is nearly always, it hands back the
// transport's wait itself.
platform::Task<void> Connection::WaitForBytes(bool mayLetGo) {
    const SendResult sent = TrySend(false);
    if (sent.outcome == SendOutcome::Pending) {
        return FinishSendThenWait(mayLetGo);
    }
    if (broken_) {
        return NoWait();
    }
    LetGoWhileWaiting(mayLetGo);
    return transport_.WaitReadable();
}

platform::Task<void> Connection::FinishSendThenWait(bool mayLetGo) {
    co_await FinishSend();
    if (broken_) {
        co_return;
    }
    LetGoWhileWaiting(mayLetGo);
    co_await transport_.WaitReadable();
}

platform::Task<void> Connection::NoWait() {
    co_return;
}

void Connection::LetGoWhileWaiting(bool mayLetGo) {
    // An idle connection costs its socket and this object, and nothing else.
    if (mayLetGo) {
        worker_.pool.Give(std::exchange(work_, nullptr));
    }
}

SendResult Connection::TrySend(bool last) {
    http::OutputBuffer& output = work_->output;
    if (broken_) {
        // Nothing more goes out on a connection whose send failed.
        output.Clear();
        return {SendOutcome::Failed, 0, asio::error::broken_pipe};
    }
    if (output.Empty()) {
        return {};
    }
    const SendResult result = transport_.Send(output.Bytes(), last);
    // A pending send keeps the buffer's bytes until FinishSend; after a failed one the
    // connection ends and what was left is dropped.
    if (result.outcome != SendOutcome::Pending) {
        output.Clear();
    }
    broken_ = result.outcome == SendOutcome::Failed;
    return result;
}

platform::Task<std::error_code> Connection::FinishSend() {
    const std::error_code error = co_await transport_.FinishSend();
    work_->output.Clear();
    broken_ = static_cast<bool>(error);
    co_return error;
}

platform::Task<std::error_code> Connection::SendAll(bool last) {
    const SendResult result = TrySend(last);
    if (result.outcome == SendOutcome::Pending) {
        co_return co_await FinishSend();
    }
    co_return result.error;
}

bool Connection::SendLastAtOnce() {
    if (TrySend(true).outcome == SendOutcome::Pending) {
        return false;
    }
    EndAfterLastAnswer();
    return true;
}

platform::Task<void> Connection::FinishLastSend() {
    co_await FinishSend();
    EndAfterLastAnswer();
}

void Connection::EndAfterLastAnswer() {
    if (broken_) {
        return;
    }
    // The connection ends before its stream does: a client that sees the end and connects
    // again finds the workspace and its place among the admitted given back.
    End();
    transport_.EndStream();
}

platform::Task<void> Connection::AnswerFailure() {
    const http::ConnectionError error = work_->failureAnswer;
    http::HttpResponse& response = work_->response;
    response.Reset();
    worker_.core.handler.RespondToError(error.status, error.message, response);
    response.SetConnectionClose();
    lastAnswer_ = true;
    // Answers to earlier pipelined requests still buffered go out first, in the same send.
    const std::error_code written =
        co_await http::SerializeResponse(response, settings_, worker_.core.DateText(), *this);
    if (!written) {
        if (!SendLastAtOnce()) {
            co_await FinishLastSend();
        }
    }
}

http::OutputBuffer& Connection::Output() {
    return work_->output;
}

std::string& Connection::HeadScratch() {
    return work_->head;
}

platform::Task<std::error_code> Connection::FlushOutput() {
    return SendAll(false);
}

platform::Task<std::error_code> Connection::TransmitFile(const platform::File& file,
                                                         std::int64_t count) {
    http::OutputBuffer& output = work_->output;
    const std::error_code error = co_await transport_.SendFile(output.Bytes(), file, count);
    output.Clear();
    co_return error;
}

bool Connection::SendsFileBytes(std::int64_t count) {
    return transport_.SendsWithFileReads() &&
           work_->output.MakeRoom(static_cast<std::size_t>(count));
}

platform::Task<std::error_code> Connection::SendFileBytes(const platform::File& file,
                                                          std::int64_t count) {
    http::OutputBuffer& output = work_->output;
    const auto wanted = static_cast<std::size_t>(count);
    FileSend sent;
    if (work_->input.Empty()) {
        sent = co_await transport_.SendWithFile(output.Bytes(), output.FreeSpace().first(wanted),
                                                file, 0, lastAnswer_);
        if (sent.read == wanted) {
            output.Clear();
            broken_ = static_cast<bool>(sent.error);
            co_return sent.error;
        }
    } else {
        const platform::Result<std::size_t> read =
            co_await transport_.ReadFile(file, 0, output.FreeSpace().first(wanted));
        if (read && *read == wanted) {
            output.Commit(wanted);
            co_return std::error_code{};
        }
        sent = read ? FileSend{*read, {}} : FileSend{0, read.Error()};
    }
    // The file held fewer bytes than the answer announced, or the read failed: it is read on,
    // as a read through the buffer would be.
    output.Commit(sent.read);
    std::error_code error = sent.error;
    auto read = static_cast<std::int64_t>(sent.read);
    while (!error && read < count) {
        const platform::Result<std::size_t> more =
            file.ReadAt(read, output.FreeSpace().first(static_cast<std::size_t>(count - read)));
        if (!more) {
            error = more.Error();
        } else if (*more == 0) {
            error = asio::error::make_error_code(asio::error::eof);
        } else {
            output.Commit(*more);
            read += static_cast<std::int64_t>(*more);
        }
    }
    if (!error) {
        // The file had grown back meanwhile.
        co_return co_await SendAll(lastAnswer_);
    }
    // A shortened answer goes nowhere, with everything buffered before it.
    output.Clear();
    co_return error;
}

} // namespace portico::engine
