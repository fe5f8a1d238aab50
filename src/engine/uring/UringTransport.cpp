#include "engine/uring/UringTransport.hpp"

#include "engine/uring/RingLoop.hpp"
#include "platform/Environment.hpp"
#include "platform/Sockets.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <liburing.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace portico::engine::uring {

namespace {

// Spilled bytes after which a connection stops receiving until it has taken them: one that
// does not take its bytes (it waits for a client that does not read, say) leaves the rest in
// its socket's own buffer, and its client waits.
constexpr std::size_t kMostSpilledBytes = std::size_t{16} * 1024;

std::error_code SystemError(int negated) {
    return {-negated, std::system_category()};
}

} // namespace

RingSocket::RingSocket(RingLoop& loop, int handle) : loop_(loop), handle_(handle) {}

void RingSocket::Complete(unsigned tag, int result, unsigned flags) {
    if ((flags & IORING_CQE_F_MORE) == 0) {
        --inFlight_;
    }
    switch (tag) {
    case kReceive:
        OnReceive(result, flags);
        break;
    case kSend:
        OnSend(result);
        break;
    case kRead:
        readResult_ = result;
        Wake(Waiting::Read, result);
        break;
    case kPoll:
        Wake(Waiting::Send, result < 0 ? result : 0);
        break;
    default:
        break;
    }
    if (closed_ && inFlight_ == 0) {
        delete this;
    }
}

void RingSocket::ArmReceive() {
    io_uring_sqe* sqe = loop_.Prepare(this, kReceive);
    io_uring_prep_recv_multishot(sqe, handle_, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = RingLoop::kBufferGroup;
    ++inFlight_;
    receiving_ = true;
}

void RingSocket::OnReceive(int result, unsigned flags) {
    if ((flags & IORING_CQE_F_MORE) == 0) {
        receiving_ = false;
        cancellingReceive_ = false;
    }
    if (result > 0) {
        const auto id = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
        if (closed_) {
            loop_.GiveBack(id);
            return;
        }
        pieces_.push_back({id, static_cast<std::uint32_t>(result), 0});
        if (!holding_) {
            holding_ = true;
            loop_.Hold(*this);
        }
    } else if (result == 0) {
        ended_ = true;
    } else if (result == -ENOBUFS) {
        // Every shared buffer holds bytes not yet taken: receiving goes on as they come back.
        if (!closed_ && !loop_.Closing()) {
            starved_ = true;
            loop_.Starve(*this);
        }
    } else if (result != -ECANCELED) {
        receiveError_ = SystemError(result);
    }
    if (closed_ || (waiting_ != Waiting::Bytes && arrival_ == nullptr)) {
        return;
    }
    if (HasNews()) {
        TellBytes(0);
    } else if (loop_.Closing()) {
        TellBytes(-ECANCELED);
    } else if (!receiving_ && !starved_) {
        // Stopped while the connection had bytes to take, and it has taken them since.
        ArmReceive();
    }
}

void RingSocket::TellBytes(int result) {
    if (Arrival* const arrival = std::exchange(arrival_, nullptr)) {
        // The connection starts its coroutine, which takes the bytes at once.
        arrival->Arrived();
        return;
    }
    Wake(Waiting::Bytes, result);
}

void RingSocket::Wake(Waiting what, int result) {
    if (waiting_ == what) {
        waiting_ = Waiting::Nothing;
        waiter_.Resume(result);
    }
}

platform::Task<int> RingSocket::Wait(Waiting what) {
    waiting_ = what;
    return Suspend(waiter_);
}

void RingSocket::Spill() {
    holding_ = false;
    for (std::size_t i = firstPiece_; i < pieces_.size(); ++i) {
        const Piece& piece = pieces_[i];
        const std::span<const char> bytes =
            loop_.Buffer(piece.id, piece.length).subspan(piece.taken);
        spill_.insert(spill_.end(), bytes.begin(), bytes.end());
        loop_.GiveBack(piece.id);
    }
    pieces_.clear();
    firstPiece_ = 0;
    if (spill_.size() - spillTaken_ >= kMostSpilledBytes && receiving_ && !cancellingReceive_) {
        io_uring_prep_cancel64(loop_.Prepare(this, kCancel), Tagged(kReceive), 0);
        ++inFlight_;
        cancellingReceive_ = true;
    }
}

void RingSocket::BuffersBack() {
    starved_ = false;
    if (!closed_ && !receiving_ && (waiting_ == Waiting::Bytes || arrival_ != nullptr)) {
        ArmReceive();
    }
}

void RingSocket::Abandon() {
    starved_ = false;
    if (waiting_ == Waiting::Bytes || arrival_ != nullptr) {
        TellBytes(-ECANCELED);
    }
}

void RingSocket::AwaitFirstBytes(Arrival& arrival) {
    arrival_ = &arrival;
    ArmReceive();
}

platform::Task<void> RingSocket::WaitReadable() {
    if (HasNews()) {
        co_return;
    }
    if (loop_.Closing()) {
        // Receive reports it: the loop is ending and no receive will bring anything.
        receiveError_ = SystemError(-ECANCELED);
        co_return;
    }
    if (!receiving_ && !starved_) {
        ArmReceive();
    }
    const int result = co_await Wait(Waiting::Bytes);
    if (result < 0 && !receiveError_) {
        receiveError_ = SystemError(result);
    }
}

Received RingSocket::Receive(std::span<char> into) {
    if (spillTaken_ == spill_.size() && firstPiece_ == pieces_.size()) {
        if (receiveError_) {
            return {0, receiveError_};
        }
        if (ended_) {
            return {0, asio::error::eof};
        }
        return {0, asio::error::would_block};
    }
    if (into.empty()) {
        // As a read of nothing from the socket itself reports.
        return {0, asio::error::eof};
    }
    // Spilled bytes came in earlier rounds than those still in the shared buffers.
    std::size_t count = 0;
    if (spillTaken_ < spill_.size()) {
        count = std::min(into.size(), spill_.size() - spillTaken_);
        std::memcpy(into.data(), spill_.data() + spillTaken_, count);
        spillTaken_ += count;
        if (spillTaken_ == spill_.size()) {
            // Spilling is the exception: its memory goes back as soon as it is taken.
            spill_ = {};
            spillTaken_ = 0;
        }
    }
    while (count < into.size() && firstPiece_ < pieces_.size()) {
        Piece& piece = pieces_[firstPiece_];
        const std::size_t take =
            std::min<std::size_t>(into.size() - count, piece.length - piece.taken);
        const std::span<const char> bytes = loop_.Buffer(piece.id, piece.length);
        std::memcpy(into.data() + count, bytes.data() + piece.taken, take);
        piece.taken += static_cast<std::uint32_t>(take);
        count += take;
        if (piece.taken == piece.length) {
            ++firstPiece_;
            loop_.GiveBack(piece.id);
        }
    }
    if (firstPiece_ == pieces_.size()) {
        pieces_.clear();
        firstPiece_ = 0;
    }
    return {count, {}};
}

void RingSocket::GiveBackPieces() {
    for (std::size_t i = firstPiece_; i < pieces_.size(); ++i) {
        loop_.GiveBack(pieces_[i].id);
    }
    pieces_.clear();
    firstPiece_ = 0;
    if (holding_) {
        loop_.Unhold(*this);
        holding_ = false;
    }
}

SendResult RingSocket::Send(std::span<const char> bytes, int flags) {
    if (sendError_) {
        return {SendOutcome::Failed, 0, sendError_};
    }
    if (bytes.empty()) {
        return {};
    }
    if (loop_.Closing()) {
        return {SendOutcome::Failed, 0, SystemError(-ECANCELED)};
    }
    unsent_ = bytes;
    // MSG_NOSIGNAL: a client gone away fails the send instead of ending the process.
    sendFlags_ = flags | MSG_NOSIGNAL;
    sendDone_ = false;
    SubmitSend();
    return {SendOutcome::Pending, 0, {}};
}

void RingSocket::SubmitSend() {
    io_uring_prep_send(loop_.Prepare(this, kSend), handle_, unsent_.data(), unsent_.size(),
                       sendFlags_);
    ++inFlight_;
}

void RingSocket::OnSend(int result) {
    if (result < 0) {
        sendError_ = SystemError(result);
    } else if (result == 0) {
        // A stream socket that takes nothing of a send will take nothing more.
        sendError_ = SystemError(-EPIPE);
    } else {
        unsent_ = unsent_.subspan(static_cast<std::size_t>(result));
        if (!unsent_.empty()) {
            // The system took part of it: the rest goes at once, in order.
            if (!closed_ && !loop_.Closing()) {
                SubmitSend();
                return;
            }
            sendError_ = SystemError(-ECANCELED);
        }
    }
    sendDone_ = true;
    Wake(Waiting::Send, 0);
}

platform::Task<std::error_code> RingSocket::FinishSend() {
    if (!sendDone_) {
        const int resumed = co_await Wait(Waiting::Send);
        static_cast<void>(resumed);
    }
    sendDone_ = false;
    co_return sendError_;
}

platform::Task<FileSend> RingSocket::SendWithFile(std::span<const char> before,
                                                  std::span<char> fileBytes,
                                                  const platform::File& file, std::int64_t offset,
                                                  int flags) {
    if (sendError_) {
        co_return FileSend{0, sendError_};
    }
    if (loop_.Closing()) {
        co_return FileSend{0, SystemError(-ECANCELED)};
    }
    // The read and the send go to the system in one submission, the send linked behind the
    // read: the kernel starts it only once the read has filled its bytes, and cancels it when
    // the read comes short or fails.
    loop_.Reserve(2);
    io_uring_sqe* reading = loop_.Prepare(this, kRead);
    io_uring_prep_read(reading, static_cast<int>(file.Native()), fileBytes.data(),
                       static_cast<unsigned>(fileBytes.size()), static_cast<std::uint64_t>(offset));
    reading->flags |= IOSQE_IO_LINK;
    ++inFlight_;
    readResult_ = 0;
    unsent_ = {before.data(), before.size() + fileBytes.size()};
    sendFlags_ = flags | MSG_NOSIGNAL;
    sendDone_ = false;
    SubmitSend();
    if (!sendDone_) {
        const int resumed = co_await Wait(Waiting::Send);
        static_cast<void>(resumed);
    }
    sendDone_ = false;
    if (readResult_ < 0) {
        // The send never started.
        sendError_ = {};
        co_return FileSend{0, SystemError(readResult_)};
    }
    const auto read = static_cast<std::size_t>(readResult_);
    if (read < fileBytes.size()) {
        sendError_ = {};
        co_return FileSend{read, {}};
    }
    co_return FileSend{read, sendError_};
}

platform::Task<platform::Result<std::size_t>>
RingSocket::ReadFile(const platform::File& file, std::int64_t offset, std::span<char> into) {
    if (loop_.Closing()) {
        co_return SystemError(-ECANCELED);
    }
    io_uring_prep_read(loop_.Prepare(this, kRead), static_cast<int>(file.Native()), into.data(),
                       static_cast<unsigned>(into.size()), static_cast<std::uint64_t>(offset));
    ++inFlight_;
    const int result = co_await Wait(Waiting::Read);
    if (result < 0) {
        co_return SystemError(result);
    }
    co_return static_cast<std::size_t>(result);
}

platform::Task<std::error_code> RingSocket::WaitWritable() {
    if (loop_.Closing()) {
        co_return SystemError(-ECANCELED);
    }
    io_uring_prep_poll_add(loop_.Prepare(this, kPoll), handle_, POLLOUT);
    ++inFlight_;
    const int result = co_await Wait(Waiting::Send);
    co_return result < 0 ? SystemError(result) : std::error_code{};
}

void RingSocket::EndStream() {
    // Through the ring, a shutdown would go to one of the kernel's worker threads: it may
    // block. A failure means the connection is already broken; its close follows either way.
    ::shutdown(handle_, SHUT_WR);
}

void RingSocket::Close() {
    closed_ = true;
    GiveBackPieces();
    if (starved_) {
        loop_.Unstarve(*this);
        starved_ = false;
    }
    if (loop_.Finished()) {
        ::close(handle_);
        if (inFlight_ == 0) {
            delete this;
        }
        return;
    }
    // Cancelled first: an operation in flight holds the socket open past its close.
    loop_.Reserve(2);
    if (inFlight_ > 0) {
        io_uring_sqe* cancel = loop_.Prepare(this, kCancel);
        io_uring_prep_cancel_fd(cancel, handle_, IORING_ASYNC_CANCEL_ALL);
        cancel->flags |= IOSQE_IO_HARDLINK;
        ++inFlight_;
    }
    io_uring_prep_close(loop_.Prepare(this, kClose), handle_);
    ++inFlight_;
}

UringTransport::UringTransport(RingLoop& loop, int handle)
    : socket_(*new RingSocket(loop, handle)) {}

UringTransport::~UringTransport() {
    socket_.Close();
}

bool UringTransport::AwaitFirstBytes(Arrival& arrival) {
    socket_.AwaitFirstBytes(arrival);
    return true;
}

platform::Task<void> UringTransport::WaitReadable() {
    return socket_.WaitReadable();
}

Received UringTransport::Receive(std::span<char> into) {
    return socket_.Receive(into);
}

SendResult UringTransport::Send(std::span<const char> bytes, bool last) {
    // The last bytes wait to leave in the segment that ends the stream.
    return socket_.Send(bytes, last ? MSG_MORE : 0);
}

platform::Task<std::error_code> UringTransport::FinishSend() {
    return socket_.FinishSend();
}

platform::Task<std::error_code> UringTransport::SendFile(std::span<const char> head,
                                                         const platform::File& file,
                                                         std::int64_t count) {
    // The ring's sends pass MSG_NOSIGNAL; sendfile cannot, and a client that resets its
    // connection mid-transfer would otherwise end the whole process.
    platform::IgnoreBrokenPipeSignal();
    // The head is held back (Nagle is off) until the file's first bytes join it.
    const SendResult headSent = socket_.Send(head, count > 0 ? MSG_MORE : 0);
    if (headSent.outcome == SendOutcome::Failed) {
        co_return headSent.error;
    }
    if (headSent.outcome == SendOutcome::Pending) {
        const std::error_code error = co_await socket_.FinishSend();
        if (error) {
            co_return error;
        }
    }
    // The file's pages go to the socket without a copy of ours, in steps; when the send
    // buffer is full, the ring says when it has room again.
    const auto headBytes = static_cast<std::int64_t>(head.size());
    std::int64_t position = 0;
    while (position < count) {
        const platform::FileStep step = platform::SendFileStep(
            socket_.Handle(), file, position, count - position, headBytes + position);
        position += step.sent;
        if (!step.error) {
            continue;
        }
        if (step.error != asio::error::would_block) {
            co_return step.error;
        }
        const std::error_code waited = co_await socket_.WaitWritable();
        if (waited) {
            co_return waited;
        }
    }
    co_return std::error_code{};
}

void UringTransport::EndStream() {
    socket_.EndStream();
}

platform::Task<platform::Result<std::size_t>>
UringTransport::ReadFile(const platform::File& file, std::int64_t offset, std::span<char> into) {
    return socket_.ReadFile(file, offset, into);
}

bool UringTransport::SendsWithFileReads() const {
    return true;
}

platform::Task<FileSend> UringTransport::SendWithFile(std::span<const char> before,
                                                      std::span<char> fileBytes,
                                                      const platform::File& file,
                                                      std::int64_t offset, bool last) {
    return socket_.SendWithFile(before, fileBytes, file, offset, last ? MSG_MORE : 0);
}

} // namespace portico::engine::uring
