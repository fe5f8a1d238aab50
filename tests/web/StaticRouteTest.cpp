#include "web/StaticRoute.hpp"

#include "support/RawClient.hpp"
#include "support/TempFolder.hpp"
#include "web/WebService.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace portico::web {
namespace {

using namespace std::string_literals;

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";

// The names of the head lines, in order.
std::vector<std::string> FieldNames(const testing::ParsedAnswer& answer) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < answer.head.size()) {
        const auto end = answer.head.find("\r\n", start);
        const auto line = answer.head.substr(start, end - start);
        if (!line.empty()) {
            names.push_back(line.substr(0, line.find(':')));
        }
        start = end + 2;
    }
    return names;
}

std::string RandomBytes(std::size_t count) {
    std::mt19937 generator(5500);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// The program's one route over a fixture folder, served in-process on a free loopback port.
class StaticRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.Write("index.html", "<p>root</p>");
        site_.Write("app.js", "let a;");
        site_.Write("docs/index.html", "docs");
        site_.MakeFolder("bare");
        site_.Write("a b.html", "blank");
        site_.Write("empty", "");
        site_.Write("large.bin", large_);
        service_.RegisterStaticRoute("/", site_.Text() + "/");
        ASSERT_FALSE(service_.StartInBackground("127.0.0.1:0"));
    }

    testing::ParsedAnswer Ask(const std::string& request, bool headOnly = false) {
        testing::RawClient client(service_.Port());
        client.Send(request);
        auto answer = client.ReadAnswer(headOnly);
        EXPECT_TRUE(answer) << request;
        return answer.value_or(testing::ParsedAnswer{});
    }

    testing::TempFolder site_;
    const std::string large_ = RandomBytes(3 * 1024 * 1024 + 17);
    WebService service_;
};

struct GetCase {
    const char* name;
    std::string target;
    std::string statusLine;
    std::string contentType;
    std::string body;
};

TEST_F(StaticRouteTest, AnswersGets) {
    const std::vector<GetCase> cases = {
        {"root index", "/", "HTTP/1.1 200 OK", kHtml, "<p>root</p>"},
        {"folder without slash", "/docs", "HTTP/1.1 200 OK", kHtml, "docs"},
        {"folder with slash", "/docs/", "HTTP/1.1 200 OK", kHtml, "docs"},
        {"file with trailing slash", "/app.js/", "HTTP/1.1 200 OK",
         "text/javascript; charset=utf-8", "let a;"},
        {"percent form", "/a%20b.html", "HTTP/1.1 200 OK", kHtml, "blank"},
        {"empty file", "/empty", "HTTP/1.1 200 OK", kText, ""},
        {"missing file", "/missing.js", "HTTP/1.1 404 Not Found", kText, "Cannot GET /missing.js"},
        {"folder without index is 404, not 403", "/bare/", "HTTP/1.1 404 Not Found", kText,
         "Cannot GET /bare/"},
        {"raw path quoted as sent", "/Missing%20File.TXT/", "HTTP/1.1 404 Not Found", kText,
         "Cannot GET /Missing%20File.TXT/"},
        {"zero byte", "/a%00b", "HTTP/1.1 400 Bad Request", kText, "Are you a hacker?"},
        {"parent left over", "/..%5C..", "HTTP/1.1 500 Internal Server Error", kText,
         "Internal Server Error"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto answer = Ask("GET " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(answer.statusLine, row.statusLine);
        EXPECT_EQ(answer.Field("Content-Type"), row.contentType);
        EXPECT_EQ(answer.Field("Content-Length"), std::to_string(row.body.size()));
        EXPECT_EQ(answer.body, row.body);
        EXPECT_FALSE(answer.Field("Cache-Control"));
        EXPECT_FALSE(answer.Field("ETag"));
        EXPECT_FALSE(answer.Field("Accept-Ranges"));
    }
}

TEST_F(StaticRouteTest, FileAnswerHeadFieldsInOrder) {
    const auto answer = Ask("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(FieldNames(answer), (std::vector<std::string>{"Date", "Content-Type",
                                                            "Content-Length", "Last-Modified"}));

    const auto head = Ask("HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(FieldNames(head), FieldNames(answer));
    EXPECT_EQ(head.Field("Content-Length"), "6");
    EXPECT_EQ(head.Field("Last-Modified"), answer.Field("Last-Modified"));
}

TEST_F(StaticRouteTest, HeadOfAMissingFile) {
    testing::RawClient client(service_.Port());
    client.Send("HEAD /missing.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto head = client.ReadAnswer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(head->Field("Content-Type"), kText);
    EXPECT_EQ(head->Field("Content-Length"), "23");
    // No body bytes: the pipelined answer follows the head at once.
    const auto next = client.ReadAnswer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "let a;");
}

TEST_F(StaticRouteTest, IfModifiedSince) {
    const auto first = Ask("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto lastModified = first.Field("Last-Modified");
    ASSERT_TRUE(lastModified);

    const auto notModified =
        Ask("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Modified-Since: " + *lastModified +
                "\r\n\r\n",
            true);
    EXPECT_EQ(notModified.statusLine, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(FieldNames(notModified), std::vector<std::string>{"Date"});

    const auto garbage = Ask("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "If-Modified-Since: yesterday\r\n\r\n");
    EXPECT_EQ(garbage.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(garbage.body, "let a;");
}

TEST_F(StaticRouteTest, LargeFileArrivesIntactTwiceOnOneConnection) {
    testing::RawClient client(service_.Port());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        client.Send("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const auto answer = client.ReadAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer->Field("Content-Length"), std::to_string(large_.size()));
        EXPECT_TRUE(answer->body == large_) << "the bytes differ";
    }
}

TEST_F(StaticRouteTest, OtherMethodsNeverReachTheFiles) {
    const auto answer = Ask("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(answer.body, "Cannot POST /index.html");
    EXPECT_FALSE(answer.Field("Allow"));
}

} // namespace
} // namespace portico::web
