#include "engine/ConnectionService.hpp"

#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"
#if defined(__linux__)
#include "support/TcpInfo.hpp"

#include <poll.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace portico::engine {
namespace {

using namespace http;

using testing::MaskDate;
using testing::RawClient;

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

// A file of known bytes for the stream answers, removed with the fixture.
class TempFile {
  public:
    TempFile(const std::string& name, const std::string& content)
        // ctest runs the tests of this file as parallel processes: each needs its own file.
        : path_((std::filesystem::temp_directory_path() /
                 (name + "-" + std::to_string(std::random_device{}())))
                    .string()) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() {
        std::remove(path_.c_str());
    }
    const std::string& Path() const {
        return path_;
    }

  private:
    std::string path_;
};

// A stream over an open file, handed to the system's transmission or read in pieces.
class FileStream final : public BodyStream {
  public:
    FileStream(platform::File file, bool transmit) : file_(std::move(file)), transmit_(transmit) {}
    platform::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) override {
        return file_.ReadAt(offset, into);
    }
    const platform::File* TransmitSource() const override {
        return transmit_ ? &file_ : nullptr;
    }
    void Close() override {
        file_.Close();
    }

  private:
    platform::File file_;
    bool transmit_;
};

// Bytes held in memory, read in pieces through the buffer.
class MemoryStream final : public BodyStream {
  public:
    explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
    platform::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) override {
        const std::string_view rest = bytes_.substr(static_cast<std::size_t>(offset));
        const std::size_t count = std::min(rest.size(), into.size());
        std::copy_n(rest.data(), count, into.data());
        return count;
    }
    const platform::File* TransmitSource() const override {
        return nullptr;
    }
    void Close() override {}

  private:
    std::string_view bytes_;
};

constexpr std::size_t kFileSize = 100000;
// More than the service's send buffer and the client's receive window take together while the
// client reads nothing (Linux lets the send buffer grow to 4 MiB).
constexpr std::size_t kBigSize = 6000000;

// Answers "you asked for <target>" in plain text; a few targets do more, as named below.
class TestHandler final : public RequestHandler {
  public:
    explicit TestHandler(const std::string& filePath) : filePath_(filePath) {}

    void DispatchRequest(HttpRequest& request, HttpResponse& response) override {
        const std::string target(request.target);
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            if (target == "/second" && watched_ != nullptr) {
                std::error_code ignored;
                availableAtSecond_ = watched_->available(ignored);
            }
        }
        if (target == "/close") {
            response.SetHeader("Connection", "close");
        }
        if (target == "/figures") {
            // Read on the service's thread between two steps of its loops: on a service of one
            // thread every other connection is suspended, and its figures are settled.
            std::lock_guard lock(mutex_);
            response.SetContentType("text/plain");
            response.SetBody(std::to_string(observed_->ActiveConnections()) + " connections, " +
                             std::to_string(observed_->BusyWorkspaces()) + " with workspaces");
            return;
        }
        if (target == "/big/read") {
            response.SetContentType("application/octet-stream");
            response.SetBodyStream(std::make_unique<MemoryStream>(big_),
                                   static_cast<std::int64_t>(big_.size()));
            return;
        }
        const bool transmit = target.starts_with("/file/sent");
        if (transmit || target.starts_with("/file/read")) {
            // "/file/...-short" declares twice the length the file has.
            const bool shortFile = target.ends_with("-short");
            platform::Result<platform::File> file = platform::File::Open(filePath_);
            if (file) {
                response.SetContentType("application/octet-stream");
                response.SetBodyStream(std::make_unique<FileStream>(std::move(*file), transmit),
                                       static_cast<std::int64_t>(kFileSize) * (shortFile ? 2 : 1));
                return;
            }
        }
        response.SetContentType("text/plain");
        response.SetBody("you asked for " + target + " with " +
                         std::to_string(request.body.size()) + " body bytes");
    }

    void RespondToError(int status, std::string_view message, HttpResponse& response) override {
        response.SetStatus(status);
        response.SetContentType("text/plain; charset=utf-8");
        response.SetBody(message);
    }

    void Observe(const ConnectionService* service) {
        std::lock_guard lock(mutex_);
        observed_ = service;
    }
    void Watch(asio::ip::tcp::socket* socket) {
        std::lock_guard lock(mutex_);
        watched_ = socket;
    }
    std::optional<std::size_t> AvailableAtSecond() {
        std::lock_guard lock(mutex_);
        return availableAtSecond_;
    }
    std::vector<std::string> Targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

    const std::string& Big() const {
        return big_;
    }

  private:
    std::string filePath_;
    const std::string big_ = Pattern(kBigSize);
    std::mutex mutex_;
    std::vector<std::string> targets_;
    asio::ip::tcp::socket* watched_ = nullptr;
    const ConnectionService* observed_ = nullptr;
    std::optional<std::size_t> availableAtSecond_;
};

std::string Answer(std::string_view body, std::string_view connection = {}) {
    std::string text = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (!connection.empty()) {
        text.append("Connection: ").append(connection).append("\r\n");
    }
    return text.append("\r\n").append(body);
}

// The answer to a request that failed before dispatch.
std::string Refusal(std::string_view status, std::string_view message) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(message.size()) + "\r\nConnection: close\r\n\r\n" + std::string(message);
}

// The head of the answers whose body is a stream.
std::string StreamHead(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// The connection goes on after what came before: a further request on it is answered.
void ExpectNextRequestAnswered(RawClient& client) {
    client.Send("GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()), Answer("you asked for /after with 0 body bytes"));
}

class ConnectionServiceTest : public ::testing::Test {
  protected:
    ConnectionServiceTest()
        : file_("portico-connection-test.bin", Pattern(kFileSize)), handler_(file_.Path()) {}

    void StartService(const ServiceSettings& settings = {}, unsigned threads = 2) {
        service_.emplace(settings, handler_);
        handler_.Observe(&*service_);
        ASSERT_FALSE(service_->Listen("127.0.0.1", 0));
        service_->Start(threads);
    }
    // The service's figures as its thread sees them, asked for on a connection kept open for
    // it (counted, with the workspace it holds while it asks). On a service of one thread the
    // question is answered after every step the thread took for the answers the test has seen,
    // so what those steps did to the figures is in them. Connections that end are not: how
    // soon the service notices a client's close, or destroys a connection it closed itself,
    // depends on the order in which the event loop reports the sockets.
    std::string Figures() {
        if (!observer_) {
            observer_.emplace(Port());
        }
        observer_->Send("GET /figures HTTP/1.1\r\n\r\n");
        const auto answer = observer_->ReadAnswer();
        return answer ? answer->body : "no answer";
    }
    std::uint16_t Port() const {
        return service_->LocalPort();
    }

    TempFile file_;
    TestHandler handler_;
    std::optional<ConnectionService> service_;
    // Declared after the service, so it closes first.
    std::optional<RawClient> observer_;
};

TEST_F(ConnectionServiceTest, KeepAliveFollowsTheProtocolAndConnectionHeader) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        bool staysOpen;
    };
    const Case cases[] = {
        {"HTTP/1.1 stays open without a Connection line", "GET /a HTTP/1.1\r\n\r\n",
         Answer("you asked for /a with 0 body bytes"), true},
        {"HTTP/1.1 with close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
         Answer("you asked for /a with 0 body bytes", "close"), false},
        {"only the exact value close closes", "GET /a HTTP/1.1\r\nConnection: Close\r\n\r\n",
         Answer("you asked for /a with 0 body bytes"), true},
        {"HTTP/1.0 without keep-alive closes", "GET /a HTTP/1.0\r\n\r\n",
         Answer("you asked for /a with 0 body bytes", "close"), false},
        {"HTTP/1.0 asking for keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         Answer("you asked for /a with 0 body bytes", "keep-alive"), true},
        {"no protocol: an older request, answered as HTTP/1.1 and closed", "GET /a\r\n\r\n",
         Answer("you asked for /a with 0 body bytes", "close"), false},
        {"the handler asks to close", "GET /close HTTP/1.1\r\n\r\n",
         Answer("you asked for /close with 0 body bytes", "close"), false},
    };
    StartService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        client.Send(c.request);
        EXPECT_EQ(MaskDate(client.ReadAnswerBytes()), c.answer);
        if (c.staysOpen) {
            client.Send("GET /again HTTP/1.1\r\n\r\n");
            EXPECT_EQ(MaskDate(client.ReadAnswerBytes()),
                      Answer("you asked for /again with 0 body bytes"));
        } else {
            EXPECT_EQ(client.ReadUntilClosed(), "");
        }
    }
}

TEST_F(ConnectionServiceTest, PipelinedAnswersGoOutTogetherInOrder) {
    StartService();
    RawClient client(Port());
    handler_.Watch(&client.Socket());
    client.Send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    std::string both = client.ReadAnswerBytes();
    both += client.ReadAnswerBytes();
    EXPECT_EQ(MaskDate(both), Answer("you asked for /first with 0 body bytes") +
                                  Answer("you asked for /second with 0 body bytes"));
    // While the second request was dispatched the first answer was still held back, so both
    // left in the same write.
    EXPECT_EQ(handler_.AvailableAtSecond(), std::optional<std::size_t>(0));
}

// The request behind the one that closes is never answered, and closing a socket that still
// holds unread bytes resets the connection: the answer must have left in full before that,
// whoever asked to close.
TEST_F(ConnectionServiceTest, PipelinedCloseAnswersOnlyTheFirst) {
    const struct {
        const char* name;
        std::string request;
        std::string answer;
    } cases[] = {
        {"the handler asks", "GET /close HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\n\r\n",
         Answer("you asked for /close with 0 body bytes", "close")},
        {"the client asks",
         "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /never HTTP/1.1\r\n\r\n",
         Answer("you asked for /a with 0 body bytes", "close")},
        {"the client asks, with more behind than one read takes",
         "GET /b HTTP/1.1\r\nConnection: close\r\n\r\n" + std::string(20000, 'x'),
         Answer("you asked for /b with 0 body bytes", "close")},
    };
    StartService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        client.Send(c.request);
        EXPECT_EQ(MaskDate(client.ReadUntilClosed()), c.answer);
    }
    EXPECT_EQ(handler_.Targets(), (std::vector<std::string>{"/close", "/a", "/b"}));
}

#if defined(__linux__)
// An answer that closes the connection, whoever asked for that, comes in the segment that ends
// the stream, not in one of its own followed by the end. Each client waits, reading nothing, until
// the stream has ended or the whole answer has arrived; the segments that reached a kept-alive
// connection are the baseline, so the handshake's and acknowledgements' share cancels out.
TEST_F(ConnectionServiceTest, AnswerThatClosesCarriesTheEndOfTheStream) {
    StartService();
    const auto segmentsIn = [this](const std::string& request, short awaited, int answerSize) {
        RawClient client(Port());
        const int handle = client.Socket().native_handle();
        // Readable only once the whole answer is there, so one split into two segments counts
        // both; the end of the stream comes after every byte of it.
        EXPECT_EQ(::setsockopt(handle, SOL_SOCKET, SO_RCVLOWAT, &answerSize, sizeof answerSize), 0);
        client.Send(request);
        pollfd watch{handle, awaited, 0};
        EXPECT_EQ(::poll(&watch, 1, 10000), 1);
        testing::ExtendedTcpInfo info;
        EXPECT_TRUE(testing::ReadTcpInfo(handle, info));
        EXPECT_EQ(info.dataSegmentsIn, 1U);
        return info.segmentsIn;
    };
    const auto keptAliveSize =
        static_cast<int>(testing::UnmaskedSize(Answer("you asked for /a with 0 body bytes")));
    const std::uint32_t keptAlive = segmentsIn("GET /a HTTP/1.1\r\n\r\n", POLLIN, keptAliveSize);
    for (const char* closing : {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n",
                                "GET /a HTTP/1.0\r\n\r\n", "GET /close HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(closing);
        EXPECT_EQ(segmentsIn(closing, POLLRDHUP, 1), keptAlive);
    }
}
#endif

TEST_F(ConnectionServiceTest, BufferedAnswerIsFlushedBeforeWaitingForTheRestOfARequest) {
    StartService();
    RawClient client(Port());
    client.Send("GET /a HTTP/1.1\r\n\r\nGET /b HT");
    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()), Answer("you asked for /a with 0 body bytes"));
    client.Send("TP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()), Answer("you asked for /b with 0 body bytes"));
}

TEST_F(ConnectionServiceTest, ExpectContinueGetsTheInterimAnswerFirst) {
    StartService();
    {
        SCOPED_TRACE("body within the limit");
        RawClient client(Port());
        client.Send("POST /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(client.ReadAnswerBytes(true), "HTTP/1.1 100 Continue\r\n\r\n");
        client.Send("hello");
        EXPECT_EQ(MaskDate(client.ReadAnswerBytes()),
                  Answer("you asked for /up with 5 body bytes"));
    }
    {
        SCOPED_TRACE("body over the limit");
        RawClient client(Port());
        client.Send("POST /up HTTP/1.1\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(client.ReadAnswerBytes(true), "HTTP/1.1 100 Continue\r\n\r\n");
        EXPECT_EQ(MaskDate(client.ReadUntilClosed()),
                  Refusal("413 Request Entity Too Large", "Request Entity Too Large"));
    }
}

TEST_F(ConnectionServiceTest, RequestFailuresAreAnsweredAndClose) {
    const std::string malformed =
        Refusal("400 Bad Request", "error when reading request headers: cannot find http "
                                   "request method in \"hello\\r\\n\\r\\n\". Buffer size=9, "
                                   "contents: \"hello\\r\\n\\r\\n\"");
    const struct {
        const char* name;
        std::string request;
        std::string expected;
    } cases[] = {
        {"head of 5 KB", "GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n",
         Refusal("431 Request Header Fields Too Large", "Request Header Fields Too Large")},
        {"body over 4194304 bytes", "POST / HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n",
         Refusal("413 Request Entity Too Large", "Request Entity Too Large")},
        {"malformed request", "hello\r\n\r\n", malformed},
        {"malformed request quoting the word timeout", "timeout\r\n\r\n",
         Refusal("408 Request Timeout", "Request Timeout")},
        {"a HEAD failure answer keeps its body", "HEAD / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
         Refusal("400 Bad Request",
                 "error when reading request headers: cannot parse Content-Length: unexpected "
                 "first char found. Expecting 0-9. Buffer size=38, contents: \"HEAD / "
                 "HTTP/1.1\\r\\nContent-Length: x\\r\\n\\r\\n\"")},
        // The answers before the failure leave first, in order.
        {"behind a pipelined request", "GET /a HTTP/1.1\r\n\r\nhello\r\n\r\n",
         Answer("you asked for /a with 0 body bytes") + malformed},
    };
    StartService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        client.Send(c.request);
        EXPECT_EQ(MaskDate(client.ReadUntilClosed()), c.expected);
    }
    EXPECT_EQ(handler_.Targets(), std::vector<std::string>{"/a"})
        << "no failed request reaches dispatch";
}

TEST_F(ConnectionServiceTest, ClientThatSendsNoRequestIsClosedSilently) {
    const std::pair<const char*, std::string> cases[] = {
        {"nothing at all", ""},
        {"only empty lines", "\r\n\r\n\r\n"},
    };
    StartService();
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        RawClient client(Port());
        if (!bytes.empty()) {
            client.Send(bytes);
        }
        client.ShutdownSend();
        EXPECT_EQ(client.ReadUntilClosed(), "");
    }
    EXPECT_TRUE(handler_.Targets().empty());
}

// A client may end the stream inside a chunked body's trailer section: the request stands and
// is answered, and the service must then notice the ended stream again and close.
TEST_F(ConnectionServiceTest, StreamEndingInATrailerIsAnsweredThenClosed) {
    StartService();
    RawClient client(Port(), std::chrono::seconds(3));
    client.Send("POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\nX-A:\r\n");
    client.ShutdownSend();
    EXPECT_EQ(MaskDate(client.ReadUntilClosed()), Answer("you asked for /t with 5 body bytes"));
}

TEST_F(ConnectionServiceTest, LargeStreamBodiesArriveIntact) {
    const std::string content = Pattern(kFileSize);
    struct Case {
        const char* name;
        std::string target;
    };
    const Case cases[] = {
        {"sent from the file by the system", "/file/sent"},
        {"read in pieces through the buffer", "/file/read"},
    };
    const std::string head = StreamHead(kFileSize);
    StartService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        client.Send("GET " + c.target + " HTTP/1.1\r\n\r\nHEAD " + c.target + " HTTP/1.1\r\n\r\n");
        const std::string answer = MaskDate(client.ReadAnswerBytes());
        EXPECT_TRUE(answer == head + content) << answer.size() << " bytes differ";
        EXPECT_EQ(MaskDate(client.ReadAnswerBytes(true)), head);
        // Nothing followed the HEAD answer's head: the next answer starts cleanly.
        ExpectNextRequestAnswered(client);
    }
}

// An answer far larger than the socket's buffers goes out as the client makes room: every byte
// must arrive once and in order, and the connection go on to its next answer. How the loop
// waits for room, and resumes, is followed step by step in ConnectionLoopTest; here it meets
// the real socket.
TEST_F(ConnectionServiceTest, AnswersLargerThanTheSendBufferArriveWhole) {
    StartService();
    RawClient client(Port());
    client.Send("GET /big/read HTTP/1.1\r\n\r\n");
    const std::string answer = MaskDate(client.ReadAnswerBytes());
    EXPECT_TRUE(answer == StreamHead(kBigSize) + handler_.Big())
        << answer.size() << " bytes differ";
    ExpectNextRequestAnswered(client);
}

TEST_F(ConnectionServiceTest, StreamShorterThanDeclaredEndsTheConnection) {
    StartService();
    for (const std::string target : {"/file/sent-short", "/file/read-short"}) {
        SCOPED_TRACE(target);
        RawClient client(Port());
        client.Send("GET " + target + " HTTP/1.1\r\n\r\n");
        // The head promised more than the file has; the connection ends after what it had,
        // and what was still buffered then may be lost with it.
        const std::string received = MaskDate(client.ReadUntilClosed());
        const std::string head = StreamHead(2 * kFileSize);
        ASSERT_TRUE(received.starts_with(head)) << received.substr(0, 200);
        const std::string body = received.substr(head.size());
        EXPECT_TRUE(Pattern(kFileSize).starts_with(body)) << body.size() << " bytes differ";
    }
}

TEST_F(ConnectionServiceTest, ConnectionsOverTheLimitGetTheOverloadReply) {
    ServiceSettings settings;
    settings.maxConnections = 3;
    StartService(settings);
    std::vector<std::unique_ptr<RawClient>> admitted;
    for (int i = 0; i < 3; ++i) {
        admitted.push_back(std::make_unique<RawClient>(Port()));
        admitted.back()->Send("GET /in HTTP/1.1\r\n\r\n");
        EXPECT_EQ(MaskDate(admitted.back()->ReadAnswerBytes()),
                  Answer("you asked for /in with 0 body bytes"));
    }
    EXPECT_EQ(service_->ActiveConnections(), 3);

    const std::string message = "The connection cannot be served because "
                                "ServiceSettings.maxConnections limit exceeded";
    {
        RawClient refused(Port());
        EXPECT_EQ(MaskDate(refused.ReadUntilClosed()),
                  "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: <date>\r\n"
                  "Content-Type: text/plain\r\nContent-Length: " +
                      std::to_string(message.size()) + "\r\n\r\n" + message);
    }
    // The admitted ones are unaffected.
    admitted[1]->Send("GET /still HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(admitted[1]->ReadAnswerBytes()),
              Answer("you asked for /still with 0 body bytes"));

    // Once one of them has gone, a new connection is served.
    admitted[0]->Send("GET /close HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(admitted[0]->ReadUntilClosed()),
              Answer("you asked for /close with 0 body bytes", "close"));
    RawClient next(Port());
    next.Send("GET /next HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(next.ReadAnswerBytes()), Answer("you asked for /next with 0 body bytes"));
}

// A connection between requests gives its buffers back; one whose next request has partly
// arrived keeps them, and with them every byte the client sent. The loop's every wait is
// followed in ConnectionLoopTest; here the figures are the service's, over real sockets.
TEST_F(ConnectionServiceTest, OnlyConnectionsWithARequestUnderWayHoldBuffers) {
    StartService({}, 1);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawClient>(Port()));
        idle.back()->Send("GET /one HTTP/1.1\r\n\r\n");
        EXPECT_EQ(MaskDate(idle.back()->ReadAnswerBytes()),
                  Answer("you asked for /one with 0 body bytes"));
    }
    EXPECT_EQ(Figures(), "4 connections, 1 with workspaces") << "idle connections hold buffers";

    // The start of the next request came with the first: once its answer is out, the service
    // has read them both.
    RawClient partial(Port());
    partial.Send("GET /first HTTP/1.1\r\n\r\nPOST /partial HTTP/1.1\r\nContent-Length: 5\r\nHo");
    EXPECT_EQ(MaskDate(partial.ReadAnswerBytes()),
              Answer("you asked for /first with 0 body bytes"));
    EXPECT_EQ(Figures(), "5 connections, 2 with workspaces");
    partial.Send("st: a\r\n\r\nab");
    partial.Send("cde");
    EXPECT_EQ(MaskDate(partial.ReadAnswerBytes()),
              Answer("you asked for /partial with 5 body bytes"));
    EXPECT_EQ(Figures(), "5 connections, 1 with workspaces");

    // The idle ones are still served at once.
    idle[1]->Send("GET /late HTTP/1.1\r\n\r\n");
    EXPECT_EQ(MaskDate(idle[1]->ReadAnswerBytes()),
              Answer("you asked for /late with 0 body bytes"));
}

// Buffers pass from one connection to the next on the same thread: whatever a connection left
// in them when it ended must not reach the next one. Here over real sockets, where the next
// connection takes the same workspace when the service has ended the last one first (it does
// unless it takes the new connection within the same step); ConnectionLoopTest hands the
// workspace on every time.
TEST_F(ConnectionServiceTest, BytesLeftByAnEndedConnectionNeverReachTheNext) {
    StartService({}, 1);
    const std::string left = "GET /left" + std::string(3000, 'a');
    const struct {
        const char* name;
        std::string left;
        bool clientEnds; // otherwise the service refuses the request and closes
        std::string answer;
    } cases[] = {
        {"the client ends the stream mid-head", left, true,
         Refusal("400 Bad Request", "error when reading request headers: EOF. Buffer size=3009, "
                                    "contents: \"" +
                                        left.substr(0, 200) + "\"...\"" + std::string(200, 'a') +
                                        "\"")},
        {"head too large, buffer left full",
         "GET /left HTTP/1.1\r\nX-Long: " + std::string(5000, 'b') + "\r\n\r\n", false,
         Refusal("431 Request Header Fields Too Large", "Request Header Fields Too Large")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawClient leaving(Port());
            leaving.Send(c.left);
            if (c.clientEnds) {
                leaving.ShutdownSend();
            }
            EXPECT_EQ(MaskDate(leaving.ReadUntilClosed()), c.answer);
        }
        RawClient next(Port());
        next.Send("GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(MaskDate(next.ReadAnswerBytes()),
                  Answer("you asked for /next with 0 body bytes"));
    }
}

// Requests that arrive a byte at a time, over many connections at once, each byte in a
// segment of its own: every one is answered whole, pipelined ones in order.
TEST_F(ConnectionServiceTest, RequestsArrivingAByteAtATimeAreAnswered) {
    StartService({}, 1);
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> requests;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(Port()));
        const std::string n = std::to_string(i);
        requests.push_back("GET /first/" + n + " HTTP/1.1\r\nHost: a\r\n\r\nGET /second/" + n +
                           " HTTP/1.1\r\n\r\n");
    }
    for (std::size_t at = 0; at < requests[0].size() + 2; ++at) {
        for (int i = 0; i < kClients; ++i) {
            if (at < requests[i].size()) {
                clients[i]->Send(requests[i].substr(at, 1));
            }
        }
        // Each byte leaves on its own rather than joined to the next in one segment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        const auto first = clients[i]->ReadAnswer();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "you asked for /first/" + n + " with 0 body bytes");
        const auto second = clients[i]->ReadAnswer();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body, "you asked for /second/" + n + " with 0 body bytes");
    }
}

// Clients that read nothing of a large answer and keep sending requests behind it: their
// connections wait for room to send, and what those clients send must neither be lost nor
// hold up another client, however many of them there are.
TEST_F(ConnectionServiceTest, ClientsThatSendButDoNotReadHoldUpNoOther) {
    StartService({}, 1);
    constexpr int kStalled = 40;
    constexpr int kFollowing = 12;
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawClient>(Port(), std::chrono::seconds(30)));
        stalled.back()->Send("GET /big/read HTTP/1.1\r\n\r\n");
    }
    // Requests behind the large answer, in writes of their own.
    for (int k = 0; k < kFollowing; ++k) {
        for (int i = 0; i < kStalled; ++i) {
            stalled[i]->Send("GET /behind/" + std::to_string(k) + " HTTP/1.1\r\n\r\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    RawClient other(Port());
    other.Send("GET /other HTTP/1.1\r\n\r\n");
    const auto answer = other.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "you asked for /other with 0 body bytes");

    for (int i = 0; i < kStalled; ++i) {
        SCOPED_TRACE(i);
        const auto big = stalled[i]->ReadAnswer();
        ASSERT_TRUE(big);
        EXPECT_TRUE(big->body == handler_.Big()) << "body bytes differ";
        for (int k = 0; k < kFollowing; ++k) {
            const auto behind = stalled[i]->ReadAnswer();
            ASSERT_TRUE(behind);
            EXPECT_EQ(behind->body,
                      "you asked for /behind/" + std::to_string(k) + " with 0 body bytes");
        }
    }
}

} // namespace
} // namespace portico::engine
