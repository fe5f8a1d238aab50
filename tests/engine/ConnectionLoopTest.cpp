// The connection loop driven through a transport that plays a script: what the client sends,
// when it pauses, how it leaves, and how each send fares. Everything the loop does to the
// transport is written down in order, so each test states the whole life of a connection.
// Nothing here waits on a socket or a clock: the io_context runs until the loop has ended.

#include "engine/Connection.hpp"
#include "engine/ServiceCore.hpp"
#include "engine/Transport.hpp"
#include "engine/Worker.hpp"
#include "engine/WorkspacePool.hpp"
#include "platform/Files.hpp"
#include "support/TempFolder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace portico::engine {
namespace {

using namespace http;

// One thing the client does. Everything up to the next pause has arrived together; each wait
// for readiness lets the client go on past one pause.
struct Step {
    enum class Kind { Bytes, End, ReadFails, Pause };

    Step(std::string arrived) : kind(Kind::Bytes), bytes(std::move(arrived)) {}
    Step(const char* arrived) : Step(std::string(arrived)) {}
    Step(Kind what, std::error_code why = {}) : kind(what), error(why) {}

    Kind kind;
    std::string bytes;
    std::error_code error;
};

const Step kPause{Step::Kind::Pause};
const Step kEnd{Step::Kind::End};
const Step kReadFails{Step::Kind::ReadFails, asio::error::connection_reset};

// How one send fares. Sends beyond those scripted take every byte.
struct SendStep {
    SendOutcome outcome = SendOutcome::Done;
    // Bytes taken before the send buffer is full (Pending).
    std::size_t takes = 0;
    // How the wait for room that finishes a Pending send ends.
    std::error_code roomError;
};

SendStep Takes(std::size_t count, std::error_code roomError = {}) {
    return {SendOutcome::Pending, count, roomError};
}
const SendStep kSendFails{SendOutcome::Failed, 0, {}};

// The entries of the record. A send names the bytes the transport took; "last" when nothing
// but the end of the stream may follow, "part" when the send buffer was full after them.
const std::string kWaitIdle = "wait, no workspace";
const std::string kWaitHolding = "wait, workspace held";
const std::string kWaitForRoom = "wait for room";
const std::string kReceivedEnd = "receive end";
const std::string kReceiveFailed = "receive failure";
const std::string kSendFailed = "send failed";
const std::string kEndStream = "end stream";
// The connection has given its workspace and its admission back by the time its transport
// closes: a client that sees the end and connects again finds its place free.
const std::string kClose = "close";

std::string Read(std::size_t count) {
    return "receive " + std::to_string(count);
}
std::string Dispatched(std::string_view target) {
    return "dispatch " + std::string(target);
}
std::string Sent(std::string_view bytes) {
    return "send: " + std::string(bytes);
}
std::string SentLast(std::string_view bytes) {
    return "send last: " + std::string(bytes);
}
std::string SentPart(std::string_view bytes) {
    return "send part: " + std::string(bytes);
}

// What a connection's life left behind.
struct Record {
    std::vector<std::string> events;
    // Every byte the transport took, in order: what the client receives.
    std::string delivered;
};

class ScriptedTransport final : public Transport {
  public:
    ScriptedTransport(std::vector<Step> script, std::deque<SendStep> sends, Record& record,
                      Worker& worker)
        : script_(std::move(script)), sends_(std::move(sends)), record_(record), worker_(worker) {}

    ~ScriptedTransport() override {
        std::string entry = kClose;
        if (worker_.pool.Busy() != 0) {
            entry += ", workspace still taken";
        }
        if (worker_.core.admission.Count() != 0) {
            entry += ", still admitted";
        }
        record_.events.push_back(entry);
    }

    platform::Task<void> WaitReadable() override {
        // Read as the loop waits: whether it holds a workspace now is what an idle client
        // costs.
        record_.events.push_back(worker_.pool.Busy() == 0 ? kWaitIdle : kWaitHolding);
        co_await asio::post(worker_.context, platform::kUseTask);
        if (next_ == script_.size()) {
            ADD_FAILURE() << "the loop waited for the client after the script's end";
            waitError_ = asio::error::operation_aborted;
            co_return;
        }
        if (script_[next_].kind == Step::Kind::Pause) {
            ++next_;
        }
    }

    engine::Received Receive(std::span<char> into) override {
        if (waitError_) {
            return {0, std::exchange(waitError_, {})};
        }
        while (next_ < script_.size()) {
            const Step& step = script_[next_];
            switch (step.kind) {
            case Step::Kind::Pause:
                return {0, asio::error::would_block};
            case Step::Kind::End:
                record_.events.push_back(kReceivedEnd);
                return {0, asio::error::eof};
            case Step::Kind::ReadFails:
                record_.events.push_back(kReceiveFailed);
                return {0, step.error};
            case Step::Kind::Bytes:
                break;
            }
            const std::size_t count = std::min(into.size(), step.bytes.size() - offset_);
            if (count == 0) {
                ++next_;
                offset_ = 0;
                continue;
            }
            std::copy_n(step.bytes.data() + offset_, count, into.data());
            offset_ += count;
            if (offset_ == step.bytes.size()) {
                ++next_;
                offset_ = 0;
            }
            record_.events.push_back(Read(count));
            return {count, {}};
        }
        return {0, asio::error::would_block};
    }

    SendResult Send(std::span<const char> bytes, bool last) override {
        // As on a socket: a broken connection fails every send after the first that failed,
        // and a full send buffer takes nothing until the wait for room has seen it drain.
        if (broken_) {
            record_.events.push_back(kSendFailed);
            return {SendOutcome::Failed, 0, asio::error::broken_pipe};
        }
        if (!pending_.empty()) {
            ADD_FAILURE() << "a send was offered while another was pending";
        }
        SendStep step;
        if (!sends_.empty()) {
            step = sends_.front();
            sends_.pop_front();
        }
        if (step.outcome == SendOutcome::Failed) {
            broken_ = true;
            record_.events.push_back(kSendFailed);
            return {SendOutcome::Failed, 0, asio::error::broken_pipe};
        }
        const bool whole = step.outcome == SendOutcome::Done || step.takes >= bytes.size();
        const std::string_view taken(bytes.data(), whole ? bytes.size() : step.takes);
        record_.delivered.append(taken);
        record_.events.push_back(std::string("send") + (last ? " last" : "") +
                                 (whole ? "" : " part") + ": " + std::string(taken));
        if (whole) {
            return {SendOutcome::Done, taken.size(), {}};
        }
        // The rest stays with the transport, untouched, until the wait for room sends it.
        pending_ = bytes.subspan(taken.size());
        pendingLast_ = last;
        roomError_ = step.roomError;
        return {SendOutcome::Pending, taken.size(), {}};
    }

    // Sends the rest of a pending send as the scripted sends that follow say: each wait for
    // room, the client makes room for the next one's worth.
    platform::Task<std::error_code> FinishSend() override {
        for (;;) {
            record_.events.push_back(kWaitForRoom);
            co_await asio::post(worker_.context, platform::kUseTask);
            if (roomError_) {
                broken_ = true;
                co_return std::exchange(roomError_, {});
            }
            SendStep step;
            if (!sends_.empty()) {
                step = sends_.front();
                sends_.pop_front();
            }
            if (step.outcome == SendOutcome::Failed) {
                broken_ = true;
                record_.events.push_back(kSendFailed);
                co_return asio::error::broken_pipe;
            }
            const bool whole = step.outcome == SendOutcome::Done || step.takes >= pending_.size();
            const std::string taken(pending_.data(), whole ? pending_.size() : step.takes);
            record_.delivered.append(taken);
            record_.events.push_back(std::string("send") + (pendingLast_ ? " last" : "") +
                                     (whole ? "" : " part") + ": " + taken);
            if (whole) {
                pending_ = {};
                co_return std::error_code{};
            }
            pending_ = pending_.subspan(taken.size());
            roomError_ = step.roomError;
        }
    }

    platform::Task<std::error_code> SendFile(std::span<const char> head, const platform::File& file,
                                             std::int64_t count) override {
        std::string bytes(head.begin(), head.end());
        std::string content(static_cast<std::size_t>(count), '\0');
        std::size_t read = 0;
        while (read < content.size()) {
            const platform::Result<std::size_t> got =
                file.ReadAt(static_cast<std::int64_t>(read), std::span(content).subspan(read));
            if (!got || *got == 0) {
                break;
            }
            read += *got;
        }
        bytes.append(content, 0, read);
        record_.delivered.append(bytes);
        record_.events.push_back("send file: " + bytes);
        co_await asio::post(worker_.context, platform::kUseTask);
        co_return read == content.size() ? std::error_code{} : std::error_code(asio::error::eof);
    }

    void EndStream() override {
        record_.events.push_back(kEndStream);
    }

  private:
    std::vector<Step> script_;
    std::size_t next_ = 0;
    // How much of the current step's bytes has been received.
    std::size_t offset_ = 0;
    std::deque<SendStep> sends_;
    bool broken_ = false;
    std::span<const char> pending_;
    bool pendingLast_ = false;
    std::error_code roomError_;
    std::error_code waitError_;
    Record& record_;
    Worker& worker_;
};

// More than the output buffer holds even grown to its limit, so it leaves in several sends.
constexpr std::size_t kBigBody = 100000;
constexpr std::size_t kFileBytes = 20000;

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

class FileStream final : public BodyStream {
  public:
    explicit FileStream(platform::File file) : file_(std::move(file)) {}
    platform::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) override {
        return file_.ReadAt(offset, into);
    }
    const platform::File* TransmitSource() const override {
        return &file_;
    }
    void Close() override {
        file_.Close();
    }

  private:
    platform::File file_;
};

// Answers "you asked for <target> with <n> body bytes" in plain text, noting each dispatch in
// the record. "/close" asks to close after the answer, "/big" answers kBigBody bytes, "/file"
// the file given, by transmission.
class TestHandler final : public RequestHandler {
  public:
    TestHandler(Record& record, std::string filePath)
        : record_(record), filePath_(std::move(filePath)) {}

    void DispatchRequest(HttpRequest& request, HttpResponse& response) override {
        const std::string target(request.target);
        record_.events.push_back(Dispatched(target));
        response.SetContentType("text/plain");
        if (target == "/big") {
            response.SetBody(big_);
            return;
        }
        if (target == "/file") {
            platform::Result<platform::File> file = platform::File::Open(filePath_);
            EXPECT_TRUE(file);
            if (file) {
                response.SetBodyStream(std::make_unique<FileStream>(std::move(*file)),
                                       static_cast<std::int64_t>(kFileBytes));
            }
            return;
        }
        if (target == "/close") {
            response.SetHeader("Connection", "close");
        }
        response.SetBody(BodyFor(target, request.body.size()));
    }

    void RespondToError(int status, std::string_view message, HttpResponse& response) override {
        response.SetStatus(status);
        response.SetContentType("text/plain; charset=utf-8");
        response.SetBody(message);
    }

    static std::string BodyFor(std::string_view target, std::size_t bodyBytes) {
        return "you asked for " + std::string(target) + " with " + std::to_string(bodyBytes) +
               " body bytes";
    }

    const std::string& Big() const {
        return big_;
    }

  private:
    Record& record_;
    std::string filePath_;
    const std::string big_ = Pattern(kBigBody);
};

std::string Head(std::string_view status, std::string_view type, std::size_t length,
                 std::string_view connection = {}) {
    std::string head = "HTTP/1.1 " + std::string(status) +
                       "\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!connection.empty()) {
        head.append("Connection: ").append(connection).append("\r\n");
    }
    return head + "\r\n";
}

// The handler's answer to a request for `target` with a body of `bodyBytes`.
std::string Answer(std::string_view target, std::size_t bodyBytes = 0,
                   std::string_view connection = {}) {
    const std::string body = TestHandler::BodyFor(target, bodyBytes);
    return Head("200 OK", "text/plain", body.size(), connection) + body;
}

// The answer to a request that failed before dispatch.
std::string Refusal(std::string_view status, std::string_view message) {
    return Head(status, "text/plain; charset=utf-8", message.size(), "close") +
           std::string(message);
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The script for `request` arriving one byte at a time, then the end of the stream.
std::vector<Step> ByteByByte(std::string_view request) {
    std::vector<Step> script;
    for (const char byte : request) {
        script.emplace_back(std::string(1, byte));
        script.push_back(kPause);
    }
    script.push_back(kEnd);
    return script;
}

// The waits in a record, in order.
std::vector<std::string> Waits(const std::vector<std::string>& events) {
    std::vector<std::string> waits;
    std::copy_if(events.begin(), events.end(), std::back_inserter(waits),
                 [](const std::string& event) { return event.starts_with("wait, "); });
    return waits;
}

class ConnectionLoopTest : public ::testing::Test {
  protected:
    ConnectionLoopTest() {
        // Without the guard that keeps a service's worker running, run() returns once the
        // loop has ended.
        worker_.busy.reset();
    }

    static ServiceSettings Settings() {
        ServiceSettings settings;
        // Answers without a Date line are the same bytes every second.
        settings.sendDateHeader = false;
        return settings;
    }

    // Serves one connection on the test's worker until its loop ends, and returns what it did.
    // Connections served one after another share the worker's workspaces, as on a thread of
    // the service.
    std::vector<std::string> Serve(std::vector<Step> script, std::deque<SendStep> sends = {}) {
        record_ = {};
        EXPECT_TRUE(core_.admission.TryAdmit());
        // As the service holds them: the connection goes before its transport.
        struct Served {
            Served(std::vector<Step> script, std::deque<SendStep> sends, Record& record,
                   Worker& worker)
                : transport(std::move(script), std::move(sends), record, worker),
                  connection(transport, worker) {}
            ScriptedTransport transport;
            Connection connection;
        };
        auto served =
            std::make_unique<Served>(std::move(script), std::move(sends), record_, worker_);
        Connection& connection = served->connection;
        bool ended = false;
        asio::co_spawn(worker_.context, connection.Serve(),
                       [&ended, served = std::move(served)](std::exception_ptr error) {
                           EXPECT_FALSE(error) << "the loop let an exception out";
                           ended = true;
                       });
        worker_.context.restart();
        worker_.context.run();
        EXPECT_TRUE(ended) << "the loop is still waiting";
        EXPECT_EQ(worker_.pool.Busy(), 0);
        EXPECT_EQ(core_.admission.Count(), 0);
        return record_.events;
    }

    testing::TempFolder folder_;
    Record record_;
    TestHandler handler_{record_, (folder_.Path() / "file.bin").string()};
    ServiceCore core_{Settings(), handler_};
    Worker worker_{core_};
};

TEST_F(ConnectionLoopTest, KeptAliveRequestsAreAnsweredEachBeforeTheNextWait) {
    const std::string a = "GET /a HTTP/1.1\r\n\r\n";
    const std::string b = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(Serve({a, kPause, b, kPause, kEnd}),
              (std::vector<std::string>{Read(a.size()), Dispatched("/a"), Sent(Answer("/a")),
                                        kWaitIdle, Read(b.size()), Dispatched("/b"),
                                        Sent(Answer("/b")), kWaitIdle, kReceivedEnd, kClose}));
}

// Answers to requests that arrived together collect and leave in one send, in order, before
// the loop waits for more.
TEST_F(ConnectionLoopTest, PipelinedRequestsAreAnsweredInOneSendInOrder) {
    const std::string three = "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\n"
                              "xyzGET /c HTTP/1.1\r\n\r\n";
    const struct {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> expected;
    } cases[] = {
        {"then a pause",
         {three, kPause, kEnd},
         {Read(three.size()), Dispatched("/a"), Dispatched("/b"), Dispatched("/c"),
          Sent(Answer("/a") + Answer("/b", 3) + Answer("/c")), kWaitIdle, kReceivedEnd, kClose}},
        // The answers still go out, as the last bytes before the end of the stream.
        {"with the end of the stream right behind them",
         {three, kEnd},
         {Read(three.size()), Dispatched("/a"), Dispatched("/b"), Dispatched("/c"), kReceivedEnd,
          SentLast(Answer("/a") + Answer("/b", 3) + Answer("/c")), kEndStream, kClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve(c.script), c.expected);
    }
}

// A pipelining client may hold back the rest of its next request until it has the answers
// before it: they leave before every wait, whatever part of the request is missing. When that
// send fails the connection is over: nothing more is read or sent.
TEST_F(ConnectionLoopTest, BufferedAnswersLeaveBeforeTheLoopWaitsForTheRestOfARequest) {
    const std::string first = "GET /a HTTP/1.1\r\n\r\n";
    const struct {
        const char* name;
        std::string partial;
        std::string rest;
        std::size_t bodyBytes;
    } cases[] = {
        {"partial head", "GET /b HT", "TP/1.1\r\n\r\n", 0},
        {"partial body", "POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nx", "y", 2},
        {"partial chunk size", "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1",
         "\r\nx\r\n0\r\n\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string arrived = first + c.partial;
        const std::vector<Step> script{arrived, kPause, c.rest, kPause, kEnd};
        EXPECT_EQ(Serve(script),
                  (std::vector<std::string>{Read(arrived.size()), Dispatched("/a"),
                                            Sent(Answer("/a")), kWaitHolding, Read(c.rest.size()),
                                            Dispatched("/b"), Sent(Answer("/b", c.bodyBytes)),
                                            kWaitIdle, kReceivedEnd, kClose}));
        SCOPED_TRACE("the send fails");
        EXPECT_EQ(Serve(script, {kSendFails}),
                  (std::vector<std::string>{Read(arrived.size()), Dispatched("/a"), kSendFailed,
                                            kClose}));
    }
}

TEST_F(ConnectionLoopTest, ARequestArrivingAByteAtATimeIsAnsweredOnce) {
    const struct {
        const char* name;
        std::string request;
        std::size_t bodyBytes;
    } cases[] = {
        {"head only", "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"with a body", "POST /slow HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 3},
        {"with a chunked body and a trailer",
         "POST /slow HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is under way from its first byte: every wait inside it holds the
        // workspace.
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.request.size(); ++i) {
            if (i > 0) {
                expected.push_back(kWaitHolding);
            }
            expected.push_back(Read(1));
        }
        for (const std::string& event : {Dispatched("/slow"), Sent(Answer("/slow", c.bodyBytes)),
                                         kWaitIdle, kReceivedEnd, kClose}) {
            expected.push_back(event);
        }
        EXPECT_EQ(Serve(ByteByByte(c.request)), expected);
    }
}

// An idle connection costs its socket and its loop's frame, and nothing else; one whose
// request has begun keeps every byte of it in its workspace until the request is whole.
TEST_F(ConnectionLoopTest, AWorkspaceIsHeldOnlyWhileARequestIsUnderWay) {
    const std::string get = "GET /a HTTP/1.1\r\n\r\n";
    const struct {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> waits;
        std::ptrdiff_t requests;
    } cases[] = {
        {"before the first request", {kPause, get, kPause, kEnd}, {kWaitIdle, kWaitIdle}, 1},
        {"between requests", {get, kPause, get, kPause, kEnd}, {kWaitIdle, kWaitIdle}, 2},
        {"inside the request line",
         {"GET /a", kPause, " HTTP/1.1\r\n\r\n", kPause, kEnd},
         {kWaitHolding, kWaitIdle},
         1},
        {"inside a header line",
         {"GET /a HTTP/1.1\r\nHo", kPause, "st: h\r\n\r\n", kPause, kEnd},
         {kWaitHolding, kWaitIdle},
         1},
        {"before the body",
         {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n", kPause, "ab", kPause, kEnd},
         {kWaitHolding, kWaitIdle},
         1},
        {"before a chunk",
         {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kPause, "0\r\n\r\n", kPause,
          kEnd},
         {kWaitHolding, kWaitIdle},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> log = Serve(c.script);
        EXPECT_EQ(Waits(log), c.waits);
        EXPECT_EQ(std::count(log.begin(), log.end(), Dispatched("/a")), c.requests);
    }
}

// A client that asked for the interim answer holds its body back until it has it.
TEST_F(ConnectionLoopTest, TheInterimAnswerLeavesBeforeTheBodyIsAwaited) {
    const std::string head =
        "POST /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
    const std::string tooLarge =
        "POST /up HTTP/1.1\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n";
    const struct {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> expected;
    } cases[] = {
        {"the body follows the interim answer",
         {head, kPause, "hello", kPause, kEnd},
         {Read(head.size()), Sent(kContinue), kWaitHolding, Read(5), Dispatched("/up"),
          Sent(Answer("/up", 5)), kWaitIdle, kReceivedEnd, kClose}},
        {"the body came with the head all the same",
         {head + "hello", kPause, kEnd},
         {Read(head.size() + 5), Dispatched("/up"), Sent(std::string(kContinue) + Answer("/up", 5)),
          kWaitIdle, kReceivedEnd, kClose}},
        {"a body over the limit is refused after the interim answer",
         {tooLarge, kPause, "hello"},
         {Read(tooLarge.size()),
          SentLast(std::string(kContinue) +
                   Refusal("413 Request Entity Too Large", "Request Entity Too Large")),
          kEndStream, kClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve(c.script), c.expected);
    }
}

// A request that cannot be served is answered, the stream ends after the answer, and nothing
// more of the client's is read.
TEST_F(ConnectionLoopTest, FailuresAreAnsweredThenTheStreamEnds) {
    const std::string longHead = "GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n";
    const std::string tooLarge = "POST / HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n";
    const std::string shortBody = "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab";
    const struct {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> expected;
    } cases[] = {
        {"a head larger than the input buffer",
         {longHead, kPause, kEnd},
         {Read(4096),
          SentLast(
              Refusal("431 Request Header Fields Too Large", "Request Header Fields Too Large")),
          kEndStream, kClose}},
        {"a body over the limit, refused before any of it is read",
         {tooLarge, kPause, "body bytes", kPause, kEnd},
         {Read(tooLarge.size()),
          SentLast(Refusal("413 Request Entity Too Large", "Request Entity Too Large")), kEndStream,
          kClose}},
        {"a malformed request",
         {"hello\r\n\r\n", kPause, kEnd},
         {Read(9),
          SentLast(Refusal("400 Bad Request",
                           "error when reading request headers: cannot find http request "
                           "method in \"hello\\r\\n\\r\\n\". Buffer size=9, contents: "
                           "\"hello\\r\\n\\r\\n\"")),
          kEndStream, kClose}},
        {"the stream ends inside a head",
         {"GET /a HT", kPause, kEnd},
         {Read(9), kWaitHolding, kReceivedEnd,
          SentLast(Refusal("400 Bad Request",
                           "error when reading request headers: EOF. Buffer size=9, contents: "
                           "\"GET /a HT\"")),
          kEndStream, kClose}},
        {"the stream ends inside a body",
         {shortBody, kPause, kEnd},
         {Read(shortBody.size()), kWaitHolding, kReceivedEnd,
          SentLast(Refusal("400 Bad Request", "unexpected EOF")), kEndStream, kClose}},
        {"the first read fails",
         {kReadFails},
         {kReceiveFailed, SentLast(Refusal("502 Bad Gateway", "Bad Gateway")), kEndStream, kClose}},
        {"a read fails inside a later request's head",
         {"GET /a HTTP/1.1\r\n\r\nGET /b", kPause, kReadFails},
         {Read(25), Dispatched("/a"), Sent(Answer("/a")), kWaitHolding, kReceiveFailed,
          SentLast(Refusal("502 Bad Gateway", "Bad Gateway")), kEndStream, kClose}},
        // The answers before the failure leave with its answer, in order.
        {"a malformed request behind a good one",
         {"GET /a HTTP/1.1\r\n\r\nhello\r\n\r\n", kPause, kEnd},
         {Read(28), Dispatched("/a"),
          SentLast(Answer("/a") +
                   Refusal("400 Bad Request",
                           "error when reading request headers: cannot find http request "
                           "method in \"hello\\r\\n\\r\\n\". Buffer size=9, contents: "
                           "\"hello\\r\\n\\r\\n\"")),
          kEndStream, kClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve(c.script), c.expected);
    }
}

// A client that goes between requests, or before its first, is owed nothing: the loop ends
// without a word, and without ending the stream it no longer reads.
TEST_F(ConnectionLoopTest, AClientThatLeavesBetweenRequestsGetsNothingMore) {
    const std::string get = "GET /a HTTP/1.1\r\n\r\n";
    const struct {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> expected;
    } cases[] = {
        {"before sending anything", {kEnd}, {kReceivedEnd, kClose}},
        {"after an answer",
         {get, kPause, kEnd},
         {Read(get.size()), Dispatched("/a"), Sent(Answer("/a")), kWaitIdle, kReceivedEnd, kClose}},
        {"a read fails after an answer",
         {get, kPause, kReadFails},
         {Read(get.size()), Dispatched("/a"), Sent(Answer("/a")), kWaitIdle, kReceiveFailed,
          kClose}},
        {"after nothing but empty lines", {"\r\n\r\n", kEnd}, {Read(4), kReceivedEnd, kClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve(c.script), c.expected);
    }
}

// An answer that closes the connection is its last send, the stream ends right after it, and
// whatever the client sent behind it is never read or dispatched.
TEST_F(ConnectionLoopTest, AnAnswerThatClosesEndsTheStream) {
    const std::string never = "GET /never HTTP/1.1\r\n\r\n";
    const struct {
        const char* name;
        std::string arrived;
        std::string answers;
    } cases[] = {
        {"the client asks", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
         Answer("/a", 0, "close")},
        {"an HTTP/1.0 request", "GET /a HTTP/1.0\r\n\r\n", Answer("/a", 0, "close")},
        {"the handler asks", "GET /close HTTP/1.1\r\n\r\n", Answer("/close", 0, "close")},
        {"behind a pipelined request", "GET /a HTTP/1.1\r\n\r\nGET /close HTTP/1.1\r\n\r\n",
         Answer("/a") + Answer("/close", 0, "close")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string arrived = c.arrived + never;
        std::vector<std::string> log = Serve({arrived, kPause, never, kPause, kEnd});
        ASSERT_GE(log.size(), 4U);
        EXPECT_EQ(log.front(), Read(arrived.size()));
        EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
                  (std::vector<std::string>{SentLast(c.answers), kEndStream, kClose}));
        EXPECT_EQ(std::count(log.begin(), log.end(), Dispatched("/never")), 0);
    }
}

// A send buffer that fills is waited out: what was not taken is offered again after the wait
// for room, so the client gets every byte once and in order.
TEST_F(ConnectionLoopTest, ASendThatFindsTheBufferFullGoesOnAfterTheWaitForRoom) {
    const std::string a = Answer("/a");
    const std::string close = Answer("/close", 0, "close");
    const struct {
        const char* name;
        std::string request;
        std::deque<SendStep> sends;
        std::vector<std::string> expected;
    } cases[] = {
        {"before the next wait for the client",
         "GET /a HTTP/1.1\r\n\r\n",
         {Takes(10), Takes(0), Takes(5)},
         {Dispatched("/a"), SentPart(a.substr(0, 10)), kWaitForRoom, SentPart(""), kWaitForRoom,
          SentPart(a.substr(10, 5)), kWaitForRoom, Sent(a.substr(15)), kWaitIdle, kReceivedEnd,
          kClose}},
        {"the last answer, whose stream ends after its last byte",
         "GET /close HTTP/1.1\r\n\r\n",
         {Takes(10)},
         {Dispatched("/close"), "send last part: " + close.substr(0, 10), kWaitForRoom,
          SentLast(close.substr(10)), kEndStream, kClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log = Serve({c.request, kPause, kEnd}, c.sends);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front(), Read(c.request.size()));
        EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), c.expected);
    }
}

TEST_F(ConnectionLoopTest, AnAnswerLargerThanTheOutputBufferArrivesWholeAcrossFullSends) {
    Serve({"GET /big HTTP/1.1\r\n\r\n", kPause, "GET /a HTTP/1.1\r\n\r\n", kPause, kEnd},
          {Takes(1000), Takes(0), SendStep{}, Takes(3000)});
    EXPECT_TRUE(record_.delivered ==
                Head("200 OK", "text/plain", kBigBody) + handler_.Big() + Answer("/a"))
        << record_.delivered.size() << " bytes delivered";
    EXPECT_EQ(std::count(record_.events.begin(), record_.events.end(), kWaitForRoom), 3);
    const std::vector<std::string>& log = record_.events;
    ASSERT_GE(log.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{Sent(Answer("/a")), kWaitIdle, kReceivedEnd, kClose}));
}

// A send that fails ends the connection: nothing more is sent, read or waited for, and the
// stream is not ended over a connection already broken.
TEST_F(ConnectionLoopTest, AFailedSendEndsTheConnection) {
    const std::string a = Answer("/a");
    const std::string get = "GET /a HTTP/1.1\r\n\r\n";
    const std::string close = "GET /close HTTP/1.1\r\n\r\n";
    const std::string big = "GET /big HTTP/1.1\r\n\r\n";
    const std::string expect =
        "POST /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        std::deque<SendStep> sends;
        std::vector<std::string> expected;
    } cases[] = {
        {"the send before a wait",
         get,
         {kSendFails},
         {Read(get.size()), Dispatched("/a"), kSendFailed, kClose}},
        {"the last answer",
         close,
         {kSendFails},
         {Read(close.size()), Dispatched("/close"), kSendFailed, kClose}},
        {"after a wait for room",
         get,
         {Takes(10), kSendFails},
         {Read(get.size()), Dispatched("/a"), SentPart(a.substr(0, 10)), kWaitForRoom, kSendFailed,
          kClose}},
        {"the wait for room fails",
         get,
         {Takes(10, asio::error::connection_reset)},
         {Read(get.size()), Dispatched("/a"), SentPart(a.substr(0, 10)), kWaitForRoom, kClose}},
        {"inside an answer larger than the output buffer",
         big,
         {kSendFails},
         {Read(big.size()), Dispatched("/big"), kSendFailed, kClose}},
        {"the interim answer, sent before waiting for the body",
         expect,
         {kSendFails},
         {Read(expect.size()), kSendFailed, kClose}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Serve({c.request, kPause, "GET /later HTTP/1.1\r\n\r\n", kPause, kEnd}, c.sends),
                  c.expected);
    }
}

// A file's bytes go to the transport with the answer's head, without passing through the
// connection's buffers; a file that ends early ends the connection.
TEST_F(ConnectionLoopTest, AFileAnswerIsHandedToTheTransportWithItsHead) {
    const std::string content = Pattern(kFileBytes);
    const std::string head = Head("200 OK", "text/plain", kFileBytes);
    const std::string get = "GET /file HTTP/1.1\r\n\r\n";
    folder_.Write("file.bin", content);
    EXPECT_EQ(Serve({get, kPause, kEnd}),
              (std::vector<std::string>{Read(get.size()), Dispatched("/file"),
                                        "send file: " + head + content, kWaitIdle, kReceivedEnd,
                                        kClose}));

    folder_.Write("file.bin", content.substr(0, 100));
    EXPECT_EQ(Serve({get, kPause, kEnd}),
              (std::vector<std::string>{Read(get.size()), Dispatched("/file"),
                                        "send file: " + head + content.substr(0, 100), kClose}));
}

// Workspaces pass from one connection to the next: bytes a connection left behind must never
// reach the one after it.
TEST_F(ConnectionLoopTest, BytesLeftByAnEndedConnectionNeverReachTheNext) {
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    const std::vector<std::string> served{Read(next.size()),     Dispatched("/next"),
                                          Sent(Answer("/next")), kWaitIdle,
                                          kReceivedEnd,          kClose};
    const struct {
        const char* name;
        std::vector<Step> left;
    } cases[] = {
        {"the client left inside a head", {"GET /left" + std::string(3000, 'a'), kPause, kEnd}},
        {"a head too large left the buffer full",
         {"GET /left HTTP/1.1\r\nX-Long: " + std::string(5000, 'b') + "\r\n\r\n"}},
        {"the send failed with answers buffered",
         {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /left"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(c.left, {kSendFails});
        EXPECT_EQ(Serve({next, kPause, kEnd}), served);
    }
}

} // namespace
} // namespace portico::engine
