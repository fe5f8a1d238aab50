/*
 * Checks how HttpResponse stores what a handler sets: which header names go to dedicated fields,
 * how the remaining ones are kept in order, and what happens to a body stream when it is replaced
 * or dropped. Tables pair an action with the state expected after it, and each row works on a new
 * response. Header values are also checked for line breaks, which would otherwise let one value
 * start another line in the head. The last test fills a response and resets it, since an object
 * may be used again for a later answer.
 */
#include "http/HttpResponse.hpp"

#include "support/CountingStream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace portico::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Copies the entries into owned pairs, so tests can compare content and order with a plain list in
// one expression.
Headers OtherHeaders(const HttpResponse& response) {
    const auto list = response.OtherHeaders();
    return {list.begin(), list.end()};
}

TEST(HttpResponseTest, CanonicalHeaderNames) {
    // The first character of the name and the one after each hyphen are raised, and other ASCII
    // letters are lowered. An underscore does not start a new word, and a digit uses up the raised
    // place: "x_y-1z" gives "X_y-1z". Bytes outside ASCII pass through unchanged, but the T
    // between them is still lowered.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"content-type", "Content-Type"},
        {"CONTENT-TYPE", "Content-Type"},
        {"Content-type", "Content-Type"},
        {"x-custom-HEADER", "X-Custom-Header"},
        {"www-authenticate", "Www-Authenticate"},
        {"-a--b", "-A--B"},
        {"x_y-1z", "X_y-1z"},
        {"\xc3\xa9T\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"", ""},
    };
    for (const auto& [raw, canonical] : rows) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(CanonicalHeaderName(raw), canonical);
    }
}

TEST(HttpResponseTest, SetHeaderAppliesTheSpecialNames) {
    struct Case {
        const char* name;
        // Apply and check are separate so that check receives a const response and cannot alter
        // what it inspects.
        std::function<void(HttpResponse&)> apply;
        std::function<void(const HttpResponse&)> check;
    };
    const Case cases[] = {
        {"content-type is stored as the type",
         [](HttpResponse& r) { r.SetHeader("content-type", "text/css"); },
         [](const HttpResponse& r) {
             EXPECT_EQ(r.ContentType(), "text/css");
             EXPECT_TRUE(OtherHeaders(r).empty());
         }},
        {"a valid content-length becomes the length and its text",
         [](HttpResponse& r) { r.SetHeader("CONTENT-LENGTH", "0042"); },
         [](const HttpResponse& r) {
             EXPECT_EQ(r.ContentLength(), 42);
             // The text is written anew from the parsed number, so the leading zeros of "0042" are
             // gone.
             EXPECT_EQ(r.ContentLengthText(), "42");
             EXPECT_TRUE(OtherHeaders(r).empty());
         }},
        {"an invalid content-length is dropped silently",
         [](HttpResponse& r) { r.SetHeader("Content-Length", "12abc"); },
         [](const HttpResponse& r) {
             // The digits before the fault are not used either: "12abc" leaves the length at 0,
             // not 12.
             EXPECT_EQ(r.ContentLength(), 0);
             EXPECT_EQ(r.ContentLengthText(), "");
             EXPECT_TRUE(OtherHeaders(r).empty());
         }},
        {"content-encoding is stored as the encoding",
         [](HttpResponse& r) { r.SetHeader("content-encoding", "br"); },
         [](const HttpResponse& r) {
             EXPECT_EQ(r.ContentEncoding(), "br");
             EXPECT_TRUE(OtherHeaders(r).empty());
         }},
        {"connection close sets the flag only",
         [](HttpResponse& r) { r.SetHeader("connection", "close"); },
         [](const HttpResponse& r) {
             EXPECT_TRUE(r.ConnectionClose());
             EXPECT_TRUE(OtherHeaders(r).empty());
         }},
        {"any other connection value clears the flag and is kept",
         [](HttpResponse& r) {
             r.SetConnectionClose();
             // The value is compared exactly, so "Close" with a capital does not count as close.
             // Setting the flag beforehand shows that this call clears it.
             r.SetHeader("Connection", "Close");
         },
         [](const HttpResponse& r) {
             EXPECT_FALSE(r.ConnectionClose());
             EXPECT_EQ(OtherHeaders(r), (Headers{{"Connection", "Close"}}));
         }},
        {"date and transfer-encoding are dropped",
         [](HttpResponse& r) {
             r.SetHeader("date", "Mon, 01 Jan 2001 00:00:00 GMT");
             r.SetHeader("TRANSFER-ENCODING", "chunked");
         },
         [](const HttpResponse& r) { EXPECT_TRUE(OtherHeaders(r).empty()); }},
        {"server is stored as the server name",
         [](HttpResponse& r) { r.SetHeader("server", "edge"); },
         [](const HttpResponse& r) {
             EXPECT_EQ(r.ServerName(), "edge");
             EXPECT_TRUE(OtherHeaders(r).empty());
         }},
        {"a repeated name takes the new value in the first one's place",
         [](HttpResponse& r) {
             r.SetHeader("last-modified", "A");
             r.SetHeader("X-Other", "1");
             r.SetHeader("Last-Modified", "B");
         },
         [](const HttpResponse& r) {
             // The name comes out in canonical form although it was first set in lower case, so
             // both spellings address one entry.
             EXPECT_EQ(OtherHeaders(r), (Headers{{"Last-Modified", "B"}, {"X-Other", "1"}}));
         }},
        {"carriage returns and line feeds in a value become blanks",
         [](HttpResponse& r) { r.SetHeader("X-Note", "a\r\nSet-Cookie: b\rc\nd"); },
         [](const HttpResponse& r) {
             // CR and LF are replaced one for one, so "a\r\nSet-Cookie" gets two blanks and the
             // value keeps its length.
             EXPECT_EQ(OtherHeaders(r), (Headers{{"X-Note", "a  Set-Cookie: b c d"}}));
         }},
        {"names are kept as given when normalising is off",
         [](HttpResponse& r) {
             r.SetNormalizeHeaderNames(false);
             r.SetHeader("x-lower", "1");
             r.SetHeader("content-TYPE", "text/css");
         },
         [](const HttpResponse& r) {
             EXPECT_EQ(OtherHeaders(r), (Headers{{"x-lower", "1"}}));
             // Turning normalising off affects the stored spelling only; the special names are
             // still recognised in any case.
             EXPECT_EQ(r.ContentType(), "text/css");
         }},
        {"a length is ignored while the status forbids a body",
         [](HttpResponse& r) {
             // The status has to come before the lengths here, because the rule is applied at the
             // moment a length is set. Both ways of setting one are tried.
             r.SetStatus(304);
             r.SetContentLength(10);
             r.SetHeader("Content-Length", "11");
         },
         [](const HttpResponse& r) {
             EXPECT_EQ(r.ContentLength(), 0);
             EXPECT_EQ(r.ContentLengthText(), "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        c.apply(response);
        c.check(response);
    }
}

TEST(HttpResponseTest, AppendToHeaderJoinsTokensOnce) {
    struct Case {
        const char* name;
        std::vector<std::string_view> appended;
        std::string_view expected;
    };
    // Repeats are looked for token by token. "P" occurs inside both "PATCH" and "PUT" and is still
    // appended, which a plain substring search would prevent.
    const Case cases[] = {
        {"first token alone", {"GET"}, "GET"},
        {"joined with comma and blank", {"GET", "HEAD", "POST"}, "GET, HEAD, POST"},
        {"repeat of the only token", {"GET", "GET"}, "GET"},
        {"repeat of the first of several", {"GET", "HEAD", "GET"}, "GET, HEAD"},
        {"repeat of the last", {"GET", "HEAD", "HEAD"}, "GET, HEAD"},
        {"repeat of a middle token", {"GET", "HEAD", "POST", "HEAD"}, "GET, HEAD, POST"},
        {"a token inside another is not a repeat", {"PATCH", "PUT", "P"}, "PATCH, PUT, P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        for (const auto token : c.appended) {
            // Appending under "allow" and reading back "Allow" shows that the name is normalised
            // on this path too.
            response.AppendToHeader("allow", token);
        }
        EXPECT_EQ(response.Header("Allow"), c.expected);
        // The tokens share one entry, so the head gets a single Allow line.
        EXPECT_EQ(OtherHeaders(response).size(), 1u);
    }
}

TEST(HttpResponseTest, AppendToHeaderKeepsLineBreaksOutOfValues) {
    HttpResponse response;
    response.AppendToHeader("Allow", "GET");
    response.AppendToHeader("Allow", "HEAD\r\nX-Injected: 1");
    // The appended token goes through the same replacement as a value given to SetHeader: CR and
    // LF become two blanks and no new line begins.
    EXPECT_EQ(response.Header("Allow"), "GET, HEAD  X-Injected: 1");
}

TEST(HttpResponseTest, EveryWayOfDroppingAStreamClosesItOnce) {
    struct Case {
        const char* name;
        // The second argument counts the closes of a replacement stream, for the row that installs
        // one.
        std::function<void(HttpResponse&, int&)> drop;
    };
    const Case cases[] = {
        {"set body", [](HttpResponse& r, int&) { r.SetBody("x"); }},
        {"another stream",
         [](HttpResponse& r, int& other) {
             r.SetBodyStream(std::make_unique<testing::CountingStream>(other), 0);
         }},
        {"reset body", [](HttpResponse& r, int&) { r.ResetBody(); }},
        {"reset", [](HttpResponse& r, int&) { r.Reset(); }},
        {"close stream", [](HttpResponse& r, int&) { r.CloseStream(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counters are declared outside the block because the streams refer to them and may
        // be closed when the response is destroyed at its end.
        int closes = 0;
        int otherCloses = 0;
        {
            HttpResponse response;
            response.SetBody("earlier");
            response.SetBodyStream(std::make_unique<testing::CountingStream>(closes), 5);
            // Setting a stream discards the earlier text body, and the size passed with it, 5,
            // becomes the content length.
            EXPECT_EQ(response.Body(), "");
            EXPECT_EQ(response.ContentLength(), 5);
            c.drop(response, otherCloses);
            // Checked while the response still exists, so the close must come from the action
            // itself and not from the destructor.
            EXPECT_EQ(closes, 1);
        }
        // Checked again after destruction: a response that still held the dropped stream could
        // close it a second time.
        EXPECT_EQ(closes, 1);
        // The replacement stream exists in one row and the counter stays 0 in the others, so the
        // shared check sets an upper bound.
        EXPECT_LE(otherCloses, 1);
    }
}

TEST(HttpResponseTest, ResetRestoresEveryDefault) {
    // Each property checked below is first moved away from its default where a setter is called
    // for it, so a field that Reset forgets shows up as a leftover.
    HttpResponse response;
    response.SetStatus(404);
    response.SetContentType("text/css");
    response.SetHeader("Content-Encoding", "gzip");
    response.SetHeader("Server", "edge");
    response.SetHeader("X-A", "1");
    response.SetContentLength(9);
    response.SetBody("body");
    response.SetSkipBody();
    response.SetConnectionClose();
    response.SetSuppressDefaultType();
    response.Reset();

    EXPECT_EQ(response.Status(), 0);
    // A stored status of 0 stands for "not set", and EffectiveStatus turns it into 200.
    EXPECT_EQ(response.EffectiveStatus(), 200);
    EXPECT_EQ(response.ContentType(), "");
    EXPECT_EQ(response.ContentEncoding(), "");
    EXPECT_EQ(response.ServerName(), "");
    EXPECT_EQ(response.ContentLength(), 0);
    EXPECT_EQ(response.ContentLengthText(), "");
    EXPECT_TRUE(OtherHeaders(response).empty());
    EXPECT_EQ(response.Body(), "");
    EXPECT_FALSE(response.SkipBody());
    EXPECT_FALSE(response.ConnectionClose());
    EXPECT_FALSE(response.SuppressDefaultType());

    // Entries kept for their capacity do not come back as headers.
    response.SetHeader("X-B", "2");
    EXPECT_EQ(OtherHeaders(response), (Headers{{"X-B", "2"}}));
}

} // namespace
} // namespace portico::http
