// The whole service, static route included, against clients that send mangled requests, end
// their stream anywhere, or reset their connection mid-answer. Whatever they do, each connection
// must end (no socket left waiting forever) and the service must go on answering others.

#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"
#include "support/TempFolder.hpp"
#include "web/WebService.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace portico::web {
namespace {

// Requests that reach every reading path: heads, Content-Length and chunked bodies with
// trailers, multipart, 100-continue, keep-alive, conditional and large-file answers.
const std::vector<std::string> kBaseRequests = {
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-A\r\n\r\n"
    "5\r\nhello\r\n0\r\nX-A: 1\r\n\r\n",
    "POST /x HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
    "Content-Length: 60\r\n\r\n--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n"
    "--zz--\r\n",
    "GET /large.bin HTTP/1.0\r\nConnection: keep-alive\r\n"
    "If-Modified-Since: Tue, 15 Dec 2026 05:51:12 GMT\r\n\r\n",
    "HEAD /docs/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "GET http://127.0.0.1:5500/%2e%2e/%5c..%00 HTTP/1.1\r\n folded\r\n\r\n",
};

std::string Mutate(std::string bytes, std::mt19937& random) {
    static const std::vector<std::string> kPieces = {
        "\r\n", ":", " ", "%", "0", std::string(1, '\0'), "ffffffffffffffff", "--zz", "\r\n\r\n"};
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        const std::size_t at = bytes.empty() ? 0 : random() % (bytes.size() + 1);
        switch (random() % 4) {
        case 0:
            if (!bytes.empty()) {
                bytes[std::min(at, bytes.size() - 1)] = static_cast<char>(random() & 0xFF);
            }
            break;
        case 1:
            bytes.insert(at, kPieces[random() % kPieces.size()]);
            break;
        case 2:
            bytes.erase(at, 1 + random() % 10);
            break;
        default:
            bytes.insert(at, bytes.substr(0, random() % (bytes.size() + 1)));
            break;
        }
    }
    return bytes;
}

class HostileClientsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.Write("index.html", "<p>root</p>");
        testing::SetModified(site_.Path() / "index.html",
                             std::chrono::sys_days{std::chrono::December / 15 / 2026} +
                                 std::chrono::hours(5) + std::chrono::minutes(51) +
                                 std::chrono::seconds(12));
        site_.Write("docs/index.html", "docs");
        // Larger than the socket buffers, so a reset can land in the middle of its transfer.
        site_.Write("large.bin", std::string(16 * 1024 * 1024, 'L'));
        service_.RegisterStaticRoute("/", site_.Text() + "/");
        ASSERT_FALSE(service_.StartInBackground("127.0.0.1:0"));
    }

    void ExpectStillServing() {
        testing::RawClient client(service_.Port());
        client.Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(testing::MaskDate(client.ReadAnswerBytes()),
                  testing::MaskedAnswer("200 OK",
                                        {{"Content-Type", "text/html; charset=utf-8"},
                                         {"Content-Length", "11"},
                                         {"Last-Modified", "Tue, 15 Dec 2026 05:51:12 GMT"}},
                                        "<p>root</p>"));
    }

    testing::TempFolder site_;
    WebService service_;
};

// Sends the bytes, ends the stream, and expects the service to close: ReadUntilClosed throws
// when it neither answers nor closes, which is a connection left waiting forever.
void SendAndEndStream(std::uint16_t port, const std::string& bytes) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    testing::RawClient client(port, std::chrono::seconds(5));
    try {
        client.Send(bytes);
        client.ShutdownSend();
    } catch (const std::exception&) {
        // The service may already have answered and closed (a too-large head, say).
    }
    EXPECT_NO_THROW(client.ReadUntilClosed());
}

TEST_F(HostileClientsTest, StreamsEndedAtEveryByteAreAllClosed) {
    for (const std::string& base : kBaseRequests) {
        for (std::size_t cut = 0; cut <= base.size(); ++cut) {
            SendAndEndStream(service_.Port(), base.substr(0, cut));
        }
    }
    ExpectStillServing();
}

TEST_F(HostileClientsTest, MangledRequestsAreAllClosed) {
    std::mt19937 random(5500);
    for (int i = 0; i < 300; ++i) {
        std::string request;
        for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
            request += Mutate(kBaseRequests[random() % kBaseRequests.size()], random);
        }
        SendAndEndStream(service_.Port(), request);
    }
    ExpectStillServing();
}

TEST_F(HostileClientsTest, ResetsDuringLargeAnswersLeaveTheServiceRunning) {
    for (int i = 0; i < 20; ++i) {
        testing::RawClient client(service_.Port());
        client.Send("GET /large.bin HTTP/1.1\r\n\r\n");
        // The head and the first bytes have gone out; the rest is still being sent.
        client.ReadExactly(64 * 1024);
        client.Socket().set_option(asio::socket_base::linger(true, 0));
        client.Socket().close();
    }
    ExpectStillServing();
}

} // namespace
} // namespace portico::web
