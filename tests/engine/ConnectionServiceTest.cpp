#include "engine/ConnectionService.hpp"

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
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace portico::engine {
namespace {

using namespace http;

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
    std::optional<std::size_t> availableAtSecond_;
};

// Replaces the 29-byte Date value, which changes every second, by a marker.
std::string MaskDate(std::string bytes) {
    const auto at = bytes.find("\r\nDate: ");
    if (at != std::string::npos && bytes.size() >= at + 8 + 29 &&
        bytes.compare(at + 8 + 25, 4, " GMT") == 0) {
        bytes.replace(at + 8, 29, "<date>");
    }
    return bytes;
}

std::string Answer(std::string_view body, std::string_view connection = {}) {
    std::string text = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (!connection.empty()) {
        text.append("Connection: ").append(connection).append("\r\n");
    }
    return text.append("\r\n").append(body);
}

// The connection goes on after what came before: a further request on it is answered.
void ExpectNextRequestAnswered(RawClient& client) {
    client.Send("GET /after HTTP/1.1\r\n\r\n");
    const auto after = client.ReadAnswer();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "you asked for /after with 0 body bytes");
}

class ConnectionServiceTest : public ::testing::Test {
  protected:
    ConnectionServiceTest()
        : file_("portico-connection-test.bin", Pattern(kFileSize)), handler_(file_.Path()) {}

    void StartService(const ServiceSettings& settings = {}, unsigned threads = 2) {
        service_.emplace(settings, handler_);
        ASSERT_FALSE(service_->Listen("127.0.0.1", 0));
        service_->Start(threads);
    }
    // Waits a bounded time for the service's threads to reach a state the test cannot see
    // happen: it only observes the figures they keep.
    bool Eventually(const std::function<bool()>& reached) {
        for (int i = 0; i < 500; ++i) {
            if (reached()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reached();
    }
    std::uint16_t Port() const {
        return service_->LocalPort();
    }

    TempFile file_;
    TestHandler handler_;
    std::optional<ConnectionService> service_;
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
        const std::string expected = c.answer;
        EXPECT_EQ(MaskDate(client.ReadExactly(expected.size() + 23)), expected);
        if (c.staysOpen) {
            client.Send("GET /again HTTP/1.1\r\n\r\n");
            const auto again = client.ReadAnswer();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->body, "you asked for /again with 0 body bytes");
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
    const auto first = client.ReadAnswer();
    const auto second = client.ReadAnswer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "you asked for /first with 0 body bytes");
    EXPECT_EQ(second->body, "you asked for /second with 0 body bytes");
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
    // The date's 29 bytes stand where the masked answer has "<date>".
    const auto keptAliveSize =
        static_cast<int>(Answer("you asked for /a with 0 body bytes").size() + 23);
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
    const auto first = client.ReadAnswer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "you asked for /a with 0 body bytes");
    client.Send("TP/1.1\r\n\r\n");
    const auto second = client.ReadAnswer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "you asked for /b with 0 body bytes");
}

TEST_F(ConnectionServiceTest, ExpectContinueGetsTheInterimAnswerFirst) {
    StartService();
    {
        SCOPED_TRACE("body within the limit");
        RawClient client(Port());
        client.Send("POST /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
        client.Send("hello");
        const auto answer = client.ReadAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "you asked for /up with 5 body bytes");
    }
    {
        SCOPED_TRACE("body over the limit");
        RawClient client(Port());
        client.Send("POST /up HTTP/1.1\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
        EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
        EXPECT_EQ(MaskDate(client.ReadUntilClosed()),
                  "HTTP/1.1 413 Request Entity Too Large\r\nDate: <date>\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
                  "Connection: close\r\n\r\nRequest Entity Too Large");
    }
}

TEST_F(ConnectionServiceTest, RequestFailuresAreAnsweredAndClose) {
    struct Case {
        const char* name;
        std::string request;
        std::string expected; // exact bytes, or only the status line when it ends in CR LF
    };
    const Case cases[] = {
        {"head of 5 KB", "GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\nDate: <date>\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\n"
         "Connection: close\r\n\r\nRequest Header Fields Too Large"},
        {"body over 4194304 bytes", "POST / HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\nDate: <date>\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
         "Connection: close\r\n\r\nRequest Entity Too Large"},
        {"malformed request", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"malformed request quoting the word timeout", "timeout\r\n\r\n",
         "HTTP/1.1 408 Request Timeout\r\n"},
        {"a HEAD failure answer keeps its body", "HEAD / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
    };
    StartService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        client.Send(c.request);
        const std::string received = MaskDate(client.ReadUntilClosed());
        if (c.expected.ends_with("\r\n")) {
            EXPECT_TRUE(received.starts_with(c.expected)) << received;
            EXPECT_NE(received.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
            const auto parsed = testing::ParseAnswer(received);
            ASSERT_TRUE(parsed);
            EXPECT_FALSE(parsed->body.empty());
        } else {
            EXPECT_EQ(received, c.expected);
        }
    }
    EXPECT_TRUE(handler_.Targets().empty()) << "no failed request reaches dispatch";
}

TEST_F(ConnectionServiceTest, FailureAfterPipelinedAnswerGoesOutAfterIt) {
    StartService();
    RawClient client(Port());
    client.Send("GET /a HTTP/1.1\r\n\r\nhello\r\n\r\n");
    const std::string received = MaskDate(client.ReadUntilClosed());
    const std::string first = Answer("you asked for /a with 0 body bytes");
    ASSERT_TRUE(received.starts_with(first)) << received;
    EXPECT_TRUE(received.substr(first.size()).starts_with("HTTP/1.1 400 Bad Request\r\n"));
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
    StartService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Port());
        client.Send("GET " + c.target + " HTTP/1.1\r\n\r\nHEAD " + c.target + " HTTP/1.1\r\n\r\n");
        const auto answer = client.ReadAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Field("Content-Length"), std::to_string(kFileSize));
        EXPECT_TRUE(answer->body == content) << "body bytes differ";
        const auto head = client.ReadAnswer(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->Field("Content-Length"), std::to_string(kFileSize));
        // Nothing followed the HEAD answer's head: the next answer starts cleanly.
        ExpectNextRequestAnswered(client);
    }
}

// The service writes what the send buffer takes and waits for room for the rest: every byte
// must still arrive once and in order, and the connection go on to its next answer.
TEST_F(ConnectionServiceTest, AnswersLargerThanTheSendBufferArriveWholeAfterTheClientCatchesUp) {
    StartService();
    RawClient client(Port());
    client.Send("GET /big/read HTTP/1.1\r\n\r\n");
    // Reading nothing for a while lets the service's buffer fill and its write fall short.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto answer = client.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Field("Content-Length"), std::to_string(kBigSize));
    EXPECT_TRUE(answer->body == handler_.Big()) << "body bytes differ";
    ExpectNextRequestAnswered(client);
}

TEST_F(ConnectionServiceTest, StreamShorterThanDeclaredEndsTheConnection) {
    StartService();
    for (const std::string target : {"/file/sent-short", "/file/read-short"}) {
        SCOPED_TRACE(target);
        RawClient client(Port());
        client.Send("GET " + target + " HTTP/1.1\r\n\r\n");
        const std::string received = client.ReadUntilClosed();
        const auto headEnd = received.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        EXPECT_NE(received.find("Content-Length: " + std::to_string(2 * kFileSize)),
                  std::string::npos);
        EXPECT_LE(received.size() - headEnd - 4, kFileSize);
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
        ASSERT_TRUE(admitted.back()->ReadAnswer());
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
    ASSERT_TRUE(admitted[1]->ReadAnswer());

    // Once one of them has gone, a new connection is served.
    admitted[0]->Send("GET /close HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(admitted[0]->ReadAnswer());
    EXPECT_TRUE(admitted[0]->WaitForClose());
    RawClient next(Port());
    next.Send("GET /next HTTP/1.1\r\n\r\n");
    const auto answer = next.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
}

// A connection between requests gives its buffers back; one whose request has only partly
// arrived keeps them, and with them every byte the client sent.
TEST_F(ConnectionServiceTest, OnlyConnectionsWithARequestUnderWayHoldBuffers) {
    StartService();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(Port()));
    }
    for (int i = 0; i < 3; ++i) {
        clients[i]->Send("GET /one HTTP/1.1\r\n\r\n");
        const auto answer = clients[i]->ReadAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "you asked for /one with 0 body bytes");
    }
    EXPECT_TRUE(Eventually([&] { return service_->ActiveConnections() == 6; }));
    EXPECT_TRUE(Eventually([&] { return service_->BusyWorkspaces() == 0; }))
        << service_->BusyWorkspaces() << " idle connections still hold buffers";

    RawClient partial(Port());
    partial.Send("POST /partial HTTP/1.1\r\nContent-Length: 5\r\nHo");
    EXPECT_TRUE(Eventually([&] { return service_->BusyWorkspaces() == 1; }));
    partial.Send("st: a\r\n\r\nab");
    partial.Send("cde");
    const auto answer = partial.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "you asked for /partial with 5 body bytes");
    EXPECT_TRUE(Eventually([&] { return service_->BusyWorkspaces() == 0; }));

    // The idle ones are still served at once.
    clients[4]->Send("GET /late HTTP/1.1\r\n\r\n");
    const auto late = clients[4]->ReadAnswer();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "you asked for /late with 0 body bytes");
}

// Buffers pass from one connection to the next on the same thread: whatever a client left
// unread when it went away must not reach the next one.
TEST_F(ConnectionServiceTest, BytesLeftByAnEndedConnectionNeverReachTheNext) {
    StartService({}, 1);
    struct Case {
        const char* name;
        std::string left;
        bool refused; // the service answers and closes; otherwise the client goes away
    };
    const Case cases[] = {
        {"client gone mid-head", "GET /left" + std::string(3000, 'a'), false},
        {"head too large, buffer left full",
         "GET /left HTTP/1.1\r\nX-Long: " + std::string(5000, 'b') + "\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawClient leaving(Port());
            leaving.Send(c.left);
            if (c.refused) {
                EXPECT_TRUE(leaving.ReadUntilClosed().starts_with("HTTP/1.1 431 "));
            } else {
                ASSERT_TRUE(Eventually([&] { return service_->BusyWorkspaces() == 1; }));
            }
        }
        ASSERT_TRUE(Eventually([&] { return service_->ActiveConnections() == 0; }));
        RawClient next(Port());
        next.Send("GET /next HTTP/1.1\r\n\r\n");
        const auto answer = next.ReadAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "you asked for /next with 0 body bytes");
    }
}

} // namespace
} // namespace portico::engine
