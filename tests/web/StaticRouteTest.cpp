/*
 * Serves a temporary folder through a real WebService on loopback and compares its answers whole
 * with expected text. SetUp writes the files, gives them one fixed modification time and starts
 * the service; the tests then send raw requests, through Ask or a RawClient of their own. MaskDate
 * hides the changing Date, so a missing, extra or reordered field fails the comparison.
 */
#include "web/StaticRoute.hpp"

#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"
#include "support/TempFolder.hpp"
#include "web/WebService.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace portico::web {
namespace {

using testing::MaskDate;
using testing::MaskedAnswer;

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";

// Every file of the site has this modification time.
constexpr std::chrono::sys_seconds kModified{
    std::chrono::sys_days{std::chrono::December / 15 / 2026} + std::chrono::hours(5) +
    std::chrono::minutes(51) + std::chrono::seconds(12)};
// The same instant as kModified in HTTP's form, written by hand; the two must change together.
const std::string kModifiedText = "Tue, 15 Dec 2026 05:51:12 GMT";

// A file's answer: its type, length and modification time, then its bytes unless `headOnly`.
std::string FileAnswer(const std::string& type, const std::string& bytes, bool headOnly = false) {
    // Content-Length counts the full bytes even when headOnly leaves the body out, as a HEAD
    // answer reports the length a GET would send.
    return MaskedAnswer("200 OK",
                        {{"Content-Type", type},
                         {"Content-Length", std::to_string(bytes.size())},
                         {"Last-Modified", kModifiedText}},
                        headOnly ? std::string_view{} : std::string_view(bytes));
}

// The fixed seed gives the same bytes on each run, and their irregular pattern makes a dropped,
// repeated or misplaced block show up.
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
        for (const auto& [name, bytes] : std::initializer_list<std::pair<std::string, std::string>>{
                 {"index.html", "<p>root</p>"},
                 {"app.js", "let a;"},
                 {"docs/index.html", "docs"},
                 {"a b.html", "blank"},
                 {"empty", ""},
                 {"large.bin", large_}}) {
            site_.Write(name, bytes);
            // Writing stamps the file with the current time, so this must come after Write.
            testing::SetModified(site_.Path() / name, kModified);
        }
        site_.MakeFolder("bare");
        service_.RegisterStaticRoute("/", site_.Text() + "/");
        // Port 0 lets the system pick a free port, which Port() then reports. A true result means
        // the start failed, and the fatal assertion keeps the test body from running.
        ASSERT_FALSE(service_.StartInBackground("127.0.0.1:0"));
    }

    // The answer to one request on a connection of its own, masked.
    std::string Ask(const std::string& request, bool headOnly = false) {
        testing::RawClient client(service_.Port());
        client.Send(request);
        // headOnly must be set for a HEAD answer, or the read would wait for the body its
        // Content-Length announces.
        return MaskDate(client.ReadAnswerBytes(headOnly));
    }

    // Declared before service_, so the service is destroyed first and the folder is removed after
    // it.
    testing::TempFolder site_;
    const std::string large_ = RandomBytes(3 * 1024 * 1024 + 17);
    WebService service_;
};

// Whole answers: nothing beyond the fields shown (no Cache-Control, ETag or Accept-Ranges).
TEST_F(StaticRouteTest, AnswersGets) {
    // The error rows use the MaskedAnswer overload with type and length alone, so a Last-Modified
    // on an error would fail them. The folder /docs gets its index with 200 rather than a redirect
    // to /docs/.
    const struct {
        const char* name;
        std::string target;
        std::string answer;
    } cases[] = {
        {"root index", "/", FileAnswer(kHtml, "<p>root</p>")},
        {"folder without slash", "/docs", FileAnswer(kHtml, "docs")},
        {"folder with slash", "/docs/", FileAnswer(kHtml, "docs")},
        {"file with trailing slash", "/app.js/",
         FileAnswer("text/javascript; charset=utf-8", "let a;")},
        {"percent form", "/a%20b.html", FileAnswer(kHtml, "blank")},
        {"empty file", "/empty", FileAnswer(kText, "")},
        {"missing file", "/missing.js",
         MaskedAnswer("404 Not Found", kText, "Cannot GET /missing.js")},
        {"folder without index is 404, not 403", "/bare/",
         MaskedAnswer("404 Not Found", kText, "Cannot GET /bare/")},
        {"raw path quoted as sent", "/Missing%20File.TXT/",
         MaskedAnswer("404 Not Found", kText, "Cannot GET /Missing%20File.TXT/")},
        {"zero byte", "/a%00b", MaskedAnswer("400 Bad Request", kText, "Are you a hacker?")},
        {"parent left over", "/..%5C..",
         MaskedAnswer("500 Internal Server Error", kText, "Internal Server Error")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Ask("GET " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), row.answer);
    }
}

TEST_F(StaticRouteTest, AHeadAnswerIsTheGetAnswersHeadAlone) {
    const std::string js = "text/javascript; charset=utf-8";
    EXPECT_EQ(Ask("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), FileAnswer(js, "let a;"));
    EXPECT_EQ(Ask("HEAD /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true),
              FileAnswer(js, "let a;", true));
}

TEST_F(StaticRouteTest, HeadOfAMissingFile) {
    testing::RawClient client(service_.Port());
    client.Send("HEAD /missing.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The error answer's head alone, with the length of the body it leaves out; the pipelined
    // answer follows it at once.
    std::string received = MaskDate(client.ReadAnswerBytes(true));
    // Had the service sent the missing file's body after all, those bytes would come first here
    // and spoil the comparison.
    received += MaskDate(client.ReadAnswerBytes());
    // 23 is the length of "Cannot HEAD /missing.js".
    EXPECT_EQ(received,
              MaskedAnswer("404 Not Found", {{"Content-Type", kText}, {"Content-Length", "23"}}) +
                  FileAnswer("text/javascript; charset=utf-8", "let a;"));
}

TEST_F(StaticRouteTest, IfModifiedSince) {
    // The dates lie around the file's 05:51:12: that very second and a later day give 304, one
    // second earlier gives the file, and so does text that is no date.
    const struct {
        const char* name;
        std::string since;
        bool modified;
    } cases[] = {
        {"the file's own time", kModifiedText, false},
        {"a later time", "Wed, 16 Dec 2026 00:00:00 GMT", false},
        {"an earlier time", "Tue, 15 Dec 2026 05:51:11 GMT", true},
        {"no date at all", "yesterday", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string request =
            "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Modified-Since: " + row.since +
            "\r\n\r\n";
        if (row.modified) {
            EXPECT_EQ(Ask(request), FileAnswer("text/javascript; charset=utf-8", "let a;"));
        } else {
            EXPECT_EQ(Ask(request, true), MaskedAnswer("304 Not Modified", {}));
        }
    }
}

TEST_F(StaticRouteTest, LargeFileArrivesIntactTwiceOnOneConnection) {
    testing::RawClient client(service_.Port());
    const std::string expected = FileAnswer("application/octet-stream", large_);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        client.Send("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string answer = MaskDate(client.ReadAnswerBytes());
        // EXPECT_EQ would print both answers, over three megabytes each, on a mismatch; this shows
        // the first 200 bytes.
        EXPECT_TRUE(answer == expected) << answer.substr(0, 200);
    }
}

// /index.html exists, so the 404 comes from the method and not from the path.
TEST_F(StaticRouteTest, OtherMethodsNeverReachTheFiles) {
    EXPECT_EQ(Ask("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"),
              MaskedAnswer("404 Not Found", kText, "Cannot POST /index.html"));
}

} // namespace
} // namespace portico::web
