/*
 * Runs a file handler over a real temporary folder and checks the status, headers and body it
 * gives for request targets. A request goes through the static route's path rewrite, then through
 * a cache of open files whose clock and sweeps the tests drive by hand. A response that streams a
 * file holds a claim on the cached record until it is reset or destroyed, so the tests take care
 * when responses end. They cover plain and odd targets, paths that try to climb out of the root,
 * conditional and HEAD requests, how long recorded facts last, and whether file handles are closed
 * again.
 */
#include "files/FileHandler.hpp"

#include "http/HttpDate.hpp"
#include "platform/Environment.hpp"
#include "support/TempFolder.hpp"
#include "web/StaticRoute.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::files {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
// In capitals, so a search for "SECRET" cannot match the lower-case decoy that one test puts
// inside the root.
const std::string kSecret = "TOP SECRET";

// A served folder beside a planted secret, a handler over it as the static route sets it up,
// a content-type table of the built-in rows only, and a cache the test drives.
struct Site {
    testing::TempFolder folder;
    ContentTypeTable types{[](const platform::RegisteredTypeSink&) {}};
    web::StaticRouteParameters route = web::NormalizeStaticRegistration("/", "./");
    // Moves only when a test adds to it, so records do not age by themselves however slowly a test
    // runs.
    OpenFileCache::Clock::time_point now{std::chrono::hours(1)};
    // Declared last and therefore destroyed first: its settings point at the type table and its
    // callbacks read the route and the clock above.
    std::unique_ptr<FileHandler> handler;

    // The callbacks below capture this and the settings hold the address of a member, so a Site
    // must stay where it was built; moving it would leave the handler pointing at the old place.
    Site() {
        folder.Write("secret", kSecret);
        folder.Write("served/index.html", "<p>root</p>");
        folder.Write("served/app.js", "let a;");
        folder.Write("served/docs/index.html", "docs");
        folder.MakeFolder("served/bare");
        // A folder that bears the index file's name. The index is then found but is no file, which
        // must give the same 403 as a missing index.
        folder.MakeFolder("served/trap/index.html");
        folder.Write("served/a b.html", "blank");
        folder.Write("served/a+b.html", "plus");
        folder.Write("served/50%", "fifty");
        folder.Write("served/a%zz", "zz");
        folder.Write("served/css/site.css", "body{}");
        folder.Write("served/y.css", "y");
        folder.Write("served/x/y.css", "xy");
        folder.Write("served/notes", "plain words");
        folder.Write("served/empty", "");
        // The s suffix keeps the zero bytes; a plain literal would end at the first one and write
        // an empty file.
        folder.Write("served/zeros", "\x00\x00\x00"s);
        folder.Write("served/weird.", "<html>");
        folder.Write("served/archive.tar.gz", "\x1F\x8B\x08\x00"s);
        // Three times the buffered limit, so this file is read through a handle of its own instead
        // of the record's.
        folder.Write("served/large.bin", std::string(3 * http::kLargestBufferedStream, 'L'));

        FileHandler::Settings settings;
        settings.root = (folder.Path() / "served").string() + "/";
        settings.rewrite = [this](std::string_view path, std::string& out) {
            web::StaticPathRewrite(route, path, out);
        };
        // Sets the status and nothing else, which is why the 404 rows expect an empty body and no
        // content type.
        settings.notFound = [](http::HttpResponse& response) { response.SetStatus(404); };
        // Records are kept for ten seconds by the test's clock. The false leaves out the sweeper
        // thread, so an expired record stays until a test calls Sweep.
        settings.cache = OpenFileCache::Options{10s, [this] { return now; }, false};
        settings.contentTypes = &types;
        handler = std::make_unique<FileHandler>(std::move(settings));
    }
};

http::HttpRequest Request(std::string_view method, std::string_view target,
                          std::string_view ifModifiedSince = {}) {
    http::HttpRequest request;
    request.method = method;
    request.target = target;
    request.protocol = "HTTP/1.1";
    request.http11 = true;
    request.host = "127.0.0.1:5500";
    // The header is added only for a non-empty value, so the default argument makes an
    // unconditional request.
    if (!ifModifiedSince.empty()) {
        request.headers.push_back({"If-Modified-Since", ifModifiedSince});
    }
    return request;
}

// The body as the client would get it: the byte body, or the stream's declared length.
std::string BodyOf(http::HttpResponse& response) {
    // Without a stream the reply, such as a short error text, is held in the response itself.
    if (response.Stream() == nullptr) {
        return std::string(response.Body());
    }
    // Sized by the announced length, so a stream that would deliver more is cut there.
    std::string body(static_cast<std::size_t>(response.ContentLength()), '\0');
    std::size_t filled = 0;
    while (filled < body.size()) {
        // A read may return fewer bytes than asked for, so each one continues at the offset
        // reached so far.
        const auto count = response.Stream()->ReadAt(static_cast<std::int64_t>(filled),
                                                     std::span<char>(body).subspan(filled));
        if (!count || *count == 0) {
            break;
        }
        filled += *count;
    }
    // Cuts off what was not delivered, so a short or failed stream shows up as a shorter body and
    // not as trailing zero bytes.
    body.resize(filled);
    return body;
}

struct ServeCase {
    const char* name;
    std::string target;
    int status;
    std::string body;
    std::string contentType;
};

// Decided at run time from the path separator, so the same table of cases holds on each platform.
const bool kWindowsNames = platform::PathSeparator() == '\\';

// Sends one GET for each row over a shared site. Percent escapes are decoded only when two hex
// digits follow: "/a%20b.html" opens "a b.html", but "/50%" and "/a%zz" name their files
// literally, and a plus stays a plus. Parent segments are folded before the file is looked up, so
// "/x/../y.css" gives the "y" of the root's file and not the "xy" of the one in the folder.
TEST(FileHandlerTest, AnswersTargets) {
    Site site;
    // Where the extension gives no type, the content decides: "/notes" has none at all, and
    // "/weird." ends in a bare dot, so its "<html>" makes it HTML.
    const std::vector<ServeCase> cases = {
        {"root index", "/", 200, "<p>root</p>", kHtml},
        {"index by name", "/index.html", 200, "<p>root</p>", kHtml},
        {"file", "/app.js", 200, "let a;", "text/javascript; charset=utf-8"},
        {"file with trailing slash", "/app.js/", 200, "let a;", "text/javascript; charset=utf-8"},
        {"folder without slash", "/docs", 200, "docs", kHtml},
        {"folder with slash", "/docs/", 200, "docs", kHtml},
        {"folder without index", "/bare/", 403, "Directory index is forbidden", kText},
        {"index that is a folder", "/trap", 403, "Directory index is forbidden", kText},
        {"missing", "/missing.js", 404, "", ""},
        {"missing below a file", "/app.js/more", 404, "", ""},
        {"percent blank", "/a%20b.html", 200, "blank", kHtml},
        {"plus", "/a+b.html", 200, "plus", kHtml},
        {"lone percent", "/50%", 200, "fifty", kText},
        {"percent not hex", "/a%zz", 200, "zz", kText},
        {"query and fragment", "/index.html?v=2#top", 200, "<p>root</p>", kHtml},
        {"parent segment", "/x/../y.css", 200, "y", "text/css; charset=utf-8"},
        {"dot segment", "/x/./y.css", 200, "xy", "text/css; charset=utf-8"},
        {"slash runs", "//css///site.css", 200, "body{}", "text/css; charset=utf-8"},
        {"encoded slash", "/css%2Fsite.css", 200, "body{}", "text/css; charset=utf-8"},
        {"control byte serves the root", "/app.js\t", 200, "<p>root</p>", kHtml},
        {"sniffed text", "/notes", 200, "plain words", kText},
        {"empty file", "/empty", 200, "", kText},
        {"sniffed binary", "/zeros", 200, "\x00\x00\x00"s, "application/octet-stream"},
        // Windows refuses names that Win32 would silently trim, so there it is not found.
        {"name ending in a dot is sniffed", "/weird.", kWindowsNames ? 404 : 200,
         kWindowsNames ? "" : "<html>", kWindowsNames ? "" : kHtml},
        {"last extension only", "/archive.tar.gz", 200, "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"large file", "/large.bin", 200, std::string(3 * http::kLargestBufferedStream, 'L'),
         kText},
        {"zero byte", "/%00", 400, "Are you a hacker?", kText},
        {"zero byte inside", "/a%00b", 400, "Are you a hacker?", kText},
        {"parent left over", "/..\\..", 500, "Internal Server Error", kText},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new response for each row, so no header carries over, and its end gives back the row's
        // claim on the cached record.
        http::HttpResponse response;
        site.handler->ServeFile(Request("GET", row.target), response);
        EXPECT_EQ(response.Status(), row.status);
        EXPECT_EQ(BodyOf(response), row.body);
        EXPECT_EQ(response.ContentType(), row.contentType);
        if (row.status == 200) {
            EXPECT_EQ(response.ContentLength(), static_cast<std::int64_t>(row.body.size()));
            // The HTTP date form has a fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" is 29
            // characters.
            EXPECT_EQ(response.Header("Last-Modified").size(), 29U);
            EXPECT_TRUE(response.SuppressDefaultType());
        } else {
            EXPECT_TRUE(response.Header("Last-Modified").empty());
        }
    }
}

// Every escape attempt either finds nothing or a file inside the served root: a decoy
// named "secret" inside shows where the folded path landed (or the root's own index, for the
// attempts that fold to the root itself).
TEST(FileHandlerTest, NothingOutsideTheRootIsServed) {
    Site site;
    // With the decoy in place, a path such as "/../secret" that folds to "/secret" answers 200, so
    // the body and not the status tells inside from outside.
    site.folder.Write("served/secret", "decoy inside");
    // Parent segments in many spellings: plain, percent-encoded once or twice, with backslashes,
    // behind a drive or host prefix, and padded with dots or blanks. "%252e" turns into "%2e"
    // after one round of decoding and into a dot only after a second, so those rows would show a
    // path that is decoded twice.
    const std::vector<std::string> attempts = {
        "/../secret",
        "/../../secret",
        "/..%2fsecret",
        "/%2e%2e/secret",
        "/%2E%2E%2Fsecret",
        "/.%2e/secret",
        "/%2e./secret",
        "/%252e%252e/secret",
        "/%252e%252e%252fsecret",
        "/..\\secret",
        "/..%5csecret",
        "/..%5Csecret",
        "/%5c..%5csecret",
        "/\\..\\secret",
        "/..%255csecret",
        "/x/..\\..\\secret",
        "/x\\..\\..\\secret",
        "/a/b/../../../secret",
        "//../secret",
        "/./../secret",
        "/.../secret",
        "/..;/secret",
        "/..%00/secret",
        "/%c0%ae%c0%ae/secret",
        "/..\\",
        "/..",
        "/%2e%2e",
        "\\..\\secret",
        "..\\secret",
        "../secret",
        ".:/..\\/secret",
        ".:/..\\/..\\/secret",
        "C:/../secret",
        "C:\\..\\secret",
        "http://127.0.0.1:5500/../secret",
        "http://127.0.0.1:5500/..%2f..%2fsecret",
        "/served/../../secret",
        "/%2e%2e%5c%2e%2e%5csecret",
        "/..%5c..%5c..%5csecret",
        // Names that some file systems trim to "..": trailing blanks and dots.
        "/..%20/secret",
        "/..%20",
        "/..%2e/secret",
        "/..%2e",
        "/.%2e%20%20/secret",
        "/..%20%5csecret",
    };
    for (const auto& target : attempts) {
        SCOPED_TRACE(target);
        http::HttpResponse response;
        site.handler->ServeFile(Request("GET", target), response);
        const std::string body = BodyOf(response);
        EXPECT_NE(body, kSecret);
        // Also catches a reply that holds only part of the planted text, which the comparison
        // above would let through.
        EXPECT_EQ(body.find("SECRET"), std::string::npos);
        // Several outcomes are acceptable for one attempt, so no row is tied to a status. 403 is
        // not among them: no attempt should end at a folder without an index.
        EXPECT_TRUE(response.Status() == 200 || response.Status() == 404 ||
                    response.Status() == 400 || response.Status() == 500)
            << response.Status();
        if (response.Status() == 200) {
            EXPECT_TRUE(body == "decoy inside" || body == "<p>root</p>") << body;
        }
    }
}

TEST(FileHandlerTest, IfModifiedSince) {
    Site site;
    http::HttpResponse first;
    site.handler->ServeFile(Request("GET", "/app.js"), first);
    // Copied into a string because the response it comes from is reset below.
    const std::string lastModified(first.Header("Last-Modified"));
    ASSERT_EQ(lastModified.size(), 29U);
    const auto instant = http::ParseHttpDate(lastModified);
    ASSERT_TRUE(instant);
    // Gives back the first response's claim; otherwise the count at the end of the test would be
    // 2.
    first.Reset();

    struct Case {
        const char* name;
        std::string value;
        int status;
    };
    // The date counts as unchanged when it equals the file's or is later, so only one a second
    // earlier brings the content again. A value that is no date is ignored and the file is sent as
    // usual.
    const std::vector<Case> cases = {
        {"same second", lastModified, 304},
        {"later", http::FormatHttpDate(*instant + 1s), 304},
        {"one second earlier", http::FormatHttpDate(*instant - 1s), 200},
        {"not a date", "yesterday", 200},
        {"older date form", "Sunday, 06-Nov-94 08:49:37 GMT", 200},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        http::HttpResponse response;
        site.handler->ServeFile(Request("GET", "/app.js", row.value), response);
        EXPECT_EQ(response.Status(), row.status);
        // A 304 has no body, so the headers describing one must be gone and no stream may be left
        // holding the record.
        if (row.status == 304) {
            EXPECT_TRUE(response.ContentType().empty());
            EXPECT_TRUE(response.ContentLengthText().empty());
            EXPECT_TRUE(response.Header("Last-Modified").empty());
            EXPECT_EQ(response.Stream(), nullptr);
        } else {
            EXPECT_EQ(BodyOf(response), "let a;");
        }
    }
    // Every answer above gave its claim back.
    CachedFile* record = site.handler->Cache().Lookup("/app.js");
    ASSERT_NE(record, nullptr);
    // Lookup takes a claim itself, so 1 means that no earlier response still holds one.
    EXPECT_EQ(record->readers, 1);
    site.handler->Cache().GiveBack(*record);
}

TEST(FileHandlerTest, HeadAnnouncesTheFileWithoutABody) {
    Site site;
    // One file below the buffered limit and one above it, since the two are read through different
    // handles.
    for (const std::string target : {"/app.js", "/large.bin"}) {
        SCOPED_TRACE(target);
        http::HttpResponse head;
        site.handler->ServeFile(Request("HEAD", target), head);
        http::HttpResponse get;
        site.handler->ServeFile(Request("GET", target), get);
        EXPECT_EQ(head.Status(), 200);
        EXPECT_TRUE(head.SkipBody());
        // The length is announced although the stream is already gone, so HEAD has given its claim
        // back by now.
        EXPECT_EQ(head.Stream(), nullptr);
        EXPECT_EQ(head.ContentLength(), get.ContentLength());
        EXPECT_EQ(head.ContentLengthText(), get.ContentLengthText());
        EXPECT_EQ(head.ContentType(), get.ContentType());
        EXPECT_EQ(head.Header("Last-Modified"), get.Header("Last-Modified"));
        get.Reset();
    }
    CachedFile* large = site.handler->Cache().Lookup("/large.bin");
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->readers, 1) << "only this lookup's claim";
    // HEAD opens a reader handle and leaves it as a spare, GET takes that spare, and the reset
    // puts it back. One spare at the end shows that the handle was reused.
    EXPECT_EQ(large->spares.size(), 1U) << "HEAD of a large file leaves a spare handle";
    site.handler->Cache().GiveBack(*large);
}

TEST(FileHandlerTest, RecordedFactsHoldForTheCachePeriod) {
    Site site;
    // The body is read into the returned pair before the local response is destroyed, so the claim
    // is back by the time the caller goes on.
    const auto serve = [&site](std::string_view target) {
        http::HttpResponse response;
        site.handler->ServeFile(Request("GET", target), response);
        return std::make_pair(response.Status(), BodyOf(response));
    };
    EXPECT_EQ(serve("/app.js"), std::make_pair(200, "let a;"s));
    // Rewritten in place, so the handle in the record sees the new bytes. The recorded size is
    // still 6 while the file now has 8, hence "let ab" below.
    site.folder.Write("served/app.js", "let abc;");
    // Same record: the old size, and the new bytes up to it.
    EXPECT_EQ(serve("/app.js"), std::make_pair(200, "let ab"s));

    site.now += 11s;
    // Passing the period is not enough without a sweeper thread. This sweep drops the unclaimed
    // record, and the next request opens the file again with its new size.
    site.handler->Cache().Sweep();
    EXPECT_EQ(serve("/app.js"), std::make_pair(200, "let abc;"s));

    // Absence is never remembered.
    EXPECT_EQ(serve("/later.js").first, 404);
    site.folder.Write("served/later.js", "new");
    // The clock has not moved since the 404, so a remembered miss would still answer here.
    EXPECT_EQ(serve("/later.js"), std::make_pair(200, "new"s));

    // One file under two paths: two records.
    serve("/");
    serve("/index.html");
    // The records are "/app.js", "/later.js", "/" and "/index.html"; the missing file left none.
    EXPECT_EQ(site.handler->Cache().TableSize(), 4U);
}

TEST(FileHandlerTest, ReleasedRecordsLeaveNoHandleOpen) {
    const auto before = testing::OpenDescriptorCount();
    if (!before) {
        GTEST_SKIP() << "this system does not list its open descriptors";
    }
    Site site;
    // Taken after the site is built, so whatever its setup keeps open is not counted as a leak.
    const auto base = *testing::OpenDescriptorCount();
    {
        // Outlives the loop and the sweep below, keeping its claim on the large file while the
        // other records are released.
        http::HttpResponse large;
        site.handler->ServeFile(Request("GET", "/large.bin"), large);
        // Besides plain files these include a folder without an index and a missing path, since
        // error replies must not leave a handle open either.
        for (const std::string target : {"/", "/app.js", "/docs", "/bare", "/missing", "/notes"}) {
            http::HttpResponse response;
            site.handler->ServeFile(Request("GET", target), response);
        }
        EXPECT_GT(*testing::OpenDescriptorCount(), base);
        site.now += 11s;
        site.handler->Cache().Sweep();
        EXPECT_EQ(site.handler->Cache().PendingSize(), 1U) << "the large file is still being sent";
        // The record has left the table, yet its handles stay open and the whole body can still be
        // read.
        EXPECT_EQ(BodyOf(large).size(), large.ContentLength());
    }
    // The large response ended with the block above, so nothing is claimed any more and the count
    // must be back at the base.
    site.handler->Cache().Sweep();
    EXPECT_EQ(site.handler->Cache().PendingSize(), 0U);
    EXPECT_EQ(*testing::OpenDescriptorCount(), base);
}

TEST(FileHandlerTest, ServedRootAndPlainTextReplies) {
    const auto workingDirectory = platform::WorkingDirectory();
    ASSERT_TRUE(workingDirectory);
    const char separator = platform::PathSeparator();
    // A relative root is put behind the working directory without folding its dot. An absolute
    // one, as the next check shows, gets the platform's separators and loses the trailing one.
    EXPECT_EQ(ResolveServedRoot("."), *workingDirectory + separator + ".");
    EXPECT_EQ(ResolveServedRoot("/srv/site/"),
              std::string(1, separator) + "srv" + separator + "site");

    http::HttpResponse response;
    // Leftovers of an abandoned answer. ReplyText must clear both, or the text would go out with a
    // foreign header or not be sent at all.
    response.SetHeader("X-Left", "over");
    response.SetSkipBody();
    ReplyText(response, 400, "Are you a hacker?");
    EXPECT_EQ(response.Status(), 400);
    EXPECT_EQ(response.ContentType(), kText);
    EXPECT_EQ(response.Body(), "Are you a hacker?");
    EXPECT_TRUE(response.OtherHeaders().empty());
    EXPECT_FALSE(response.SkipBody());
}

} // namespace
} // namespace portico::files
