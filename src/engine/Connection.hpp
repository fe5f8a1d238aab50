#pragma once
// One admitted connection and the loop that serves it: wait for bytes, read, parse, dispatch,
// write, and round again until the client leaves or an answer ends the connection. Written
// once, over whichever Transport carries the connection. Internal to the engine.

#include "engine/RequestReader.hpp"
#include "engine/Transport.hpp"
#include "http/ResponseWriter.hpp"
#include "http/ServiceSettings.hpp"
#include "platform/Task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace portico::engine {

struct Worker;
struct Workspace;

class Connection final : public RequestSource, public http::ResponseSink {
  public:
    // `transport` outlives the connection: it closes the socket after the connection has ended.
    Connection(Transport& transport, Worker& worker);
    // Ends the connection if its loop never ran to its end.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves the connection until it ends.
    platform::Task<void> Serve();

    // For the body reader: waits for bytes when none have arrived.
    platform::Task<std::pair<std::error_code, std::size_t>> ReadSome(std::span<char> into) override;

    // For the answer writer.
    http::OutputBuffer& Output() override;
    std::string& HeadScratch() override;
    platform::Task<std::error_code> FlushOutput() override;
    platform::Task<std::error_code> TransmitFile(const platform::File& file,
                                                 std::int64_t count) override;
    // Where the transport reads files as it sends. While further requests wait in the input,
    // their answers collect in the buffer and leave together: the file is only read then.
    bool SendsFileBytes(std::int64_t count) override;
    platform::Task<std::error_code> SendFileBytes(const platform::File& file,
                                                  std::int64_t count) override;

  private:
    // Gives the workspace and the admission back, once.
    void End();
    // Reads the body the head announced, after the interim answer when the client asked for
    // one; refuses it when the settings say so.
    platform::Task<http::RequestFailure> ReadBody();
    // The one wait for the client. Whatever is still in the output buffer leaves first, or a
    // pipelining client and the connection would each wait for the other. `mayLetGo`: nothing
    // of a request is held, so the workspace goes back while the connection waits (the caller
    // takes one again). A send that fails on the way leaves the connection broken.
    platform::Task<void> WaitForBytes(bool mayLetGo);
    platform::Task<void> FinishSendThenWait(bool mayLetGo);
    static platform::Task<void> NoWait();
    void LetGoWhileWaiting(bool mayLetGo);
    // Offers what the output buffer holds to the transport. Done and Failed leave the buffer
    // empty; Pending leaves it as it is, the transport's to send, until FinishSend.
    SendResult TrySend(bool last);
    // Waits until the transport has sent the rest of a pending send, then empties the buffer.
    platform::Task<std::error_code> FinishSend();
    // Sends everything in the output buffer.
    platform::Task<std::error_code> SendAll(bool last);
    // Answers the workspace's failure (handed over there: GCC 12 corrupted this nested
    // coroutine's frame when it took the error as a parameter) and ends the stream.
    platform::Task<void> AnswerFailure();
    // Sends the last answer and ends the stream after it: at once, unless the send is left
    // pending (false), when FinishLastSend finishes the work.
    bool SendLastAtOnce();
    platform::Task<void> FinishLastSend();
    void EndAfterLastAnswer();

    Transport& transport_;
    Worker& worker_;
    const http::ServiceSettings& settings_;
    Workspace* work_ = nullptr;
    // No request has been answered yet: a failed first read is answered, later ones are not.
    bool firstRequest_ = true;
    // The answer being written is the connection's last.
    bool lastAnswer_ = false;
    // A send failed: the connection is finished and sends nothing more.
    bool broken_ = false;
    bool ended_ = false;
};

} // namespace portico::engine
