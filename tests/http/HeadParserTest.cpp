/*
 * Drives the request head and trailer parsers over complete, unfinished and refused input, cutting
 * each input at every position to imitate bytes that arrive in pieces. Check parses the whole
 * input first, compares it with the table row, then hands that result to ExpectDecidedBy as the
 * standard for the prefixes. Results are copied into plain strings, because the parsed request
 * holds views into the buffer it was parsed from. The last test follows those views when the head
 * and its trailers are moved into the request's own copy.
 */
#include "http/HeadParser.hpp"

#include "support/DescribeRequest.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace portico::http {
namespace {

using Parser = ParseResult (*)(std::span<char>, HttpRequest&);

// Holds one parse outcome in owned strings, so it can outlive the buffer and be compared as a
// whole. The defaults describe an undecided parse: Partial, nothing consumed, no texts. Parsed{}
// is therefore the expected value for unfinished input.
struct Parsed {
    ParseStatus status = ParseStatus::Partial;
    std::size_t consumed = 0;
    std::string text;    // the failure's
    std::string request; // DescribeRequest() once complete

    bool operator==(const Parsed&) const = default;
};

// Parses `bytes` as they stand in a buffer of exactly their size, so any read past the bytes
// given is a sanitizer error. The buffer keeps what the parser wrote into it.
class ExactBuffer {
  public:
    explicit ExactBuffer(std::size_t size) : bytes_(std::make_unique<char[]>(size)) {}

    // There is no bounds check: at plus the length of bytes must not exceed the size given to the
    // constructor.
    void Put(std::size_t at, std::string_view bytes) {
        std::memcpy(bytes_.get() + at, bytes.data(), bytes.size());
    }
    // Size may be smaller than the buffer, which lets a caller show the parser a prefix first and
    // more of the same storage later.
    Parsed Parse(Parser parser, std::size_t size, HttpRequest& request) {
        const ParseResult result = parser({bytes_.get(), size}, request);
        Parsed parsed{result.status, result.consumed, result.failure.text, {}};
        // The request is described for a complete parse alone, so whatever a partial or failed
        // attempt left in it does not affect comparisons.
        if (result.status == ParseStatus::Complete) {
            parsed.request = DescribeRequest(request);
        }
        return parsed;
    }

  private:
    std::unique_ptr<char[]> bytes_;
};

// The buffer and the request both end with this function; the returned Parsed stays valid because
// it holds text, not views.
Parsed ParseWhole(Parser parser, const std::string& input) {
    ExactBuffer buffer(input.size());
    buffer.Put(0, input);
    HttpRequest request;
    return buffer.Parse(parser, input.size(), request);
}

// Every prefix shorter than `decidedBy` is partial and consumes nothing; from there on every
// prefix gives the whole input's result (a failure quoting the bytes so far may quote fewer).
// A partial prefix followed by the rest in the same buffer, as when the rest arrives later,
// parses exactly like the whole.
void ExpectDecidedBy(Parser parser, const std::string& input, std::string_view decidedBy,
                     const Parsed& whole) {
    // A decidedBy that is not a prefix of the input is a mistake in the table, and the lengths
    // compared below would then mean nothing.
    ASSERT_TRUE(std::string_view(input).starts_with(decidedBy));
    for (std::size_t split = 0; split < input.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        // The parser rewrites bytes in place, so each split starts from a new buffer with the
        // original spelling.
        ExactBuffer buffer(input.size());
        buffer.Put(0, input.substr(0, split));
        HttpRequest request;
        const Parsed part = buffer.Parse(parser, split, request);
        if (split < decidedBy.size()) {
            ASSERT_EQ(part, Parsed{});
            // Only the missing bytes are added. Those before the split stay as the first attempt
            // left them, possibly with names already rewritten, so this also checks that parsing
            // the same bytes twice does no harm.
            buffer.Put(split, input.substr(split));
            // Clears whatever the partial attempt stored, since the second parse starts again from
            // the first byte.
            request = {};
            ASSERT_EQ(buffer.Parse(parser, input.size(), request), whole);
        } else {
            // The failure text is left out on purpose. For "hello\r\n\r\n" the whole input reports
            // a buffer size of 9, while the prefix that decides it is "hello\r\n", 7 bytes long.
            ASSERT_EQ(part.status, whole.status);
            ASSERT_EQ(part.consumed, whole.consumed);
            ASSERT_EQ(part.request, whole.request);
        }
    }
}

struct Case {
    std::string_view name;
    std::string input;
    std::string decidedBy; // the shortest prefix that decides; the whole input if none does
    ParseStatus status;
    std::string expected; // Complete: the request. Error: the failure's text.
};

// The assertion on the status ends this function when it fails, so the switch runs with a status
// that matches the row and the prefixes are not tried against a wrong result.
void Check(Parser parser, const Case& c) {
    SCOPED_TRACE(c.name);
    const Parsed whole = ParseWhole(parser, c.input);
    ASSERT_EQ(whole.status, c.status);
    switch (c.status) {
    case ParseStatus::Complete:
        // For a complete parse the shortest deciding prefix is the head itself, so its length is
        // also the number of bytes consumed. Anything after it, such as a body or the next
        // request, stays in the buffer.
        EXPECT_EQ(whole.consumed, c.decidedBy.size());
        EXPECT_EQ(whole.request, c.expected);
        EXPECT_EQ(whole.text, "");
        break;
    case ParseStatus::Error:
        EXPECT_EQ(whole.consumed, 0u);
        EXPECT_EQ(whole.text, c.expected);
        break;
    case ParseStatus::Partial:
        EXPECT_EQ(whole, Parsed{});
        break;
    }
    // Partial rows leave decidedBy empty, and passing that on would treat even split 0 as decided.
    // With the whole input in its place, each prefix must be partial and must parse like the whole
    // once the rest is added.
    ExpectDecidedBy(parser, c.input, c.status == ParseStatus::Partial ? c.input : c.decidedBy,
                    whole);
}

// The declared length of 5 matches the "hello" that one row appends, so that row has a full body
// in the buffer which the head parser must leave alone.
const std::string kHead = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";

TEST(HeadParserTest, RequestHeadsCompletePartialOrRefused) {
    // In the descriptions, len is the declared body length, -2 when the head gives none and -1 for
    // a chunked body. A Transfer-Encoding field wins over Content-Length: 3 and is reported as
    // chunked even though its value was gzip. The quoted buffers show the bytes after in-place
    // rewriting, so x-a appears as X-A and "Bad Name" as "Bad name". A line without a colon is
    // refused once a colon turns up on a later line; until then the input counts as unfinished.
    const Case cases[] = {
        {"minimal", "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", ParseStatus::Complete,
         "GET / HTTP/1.1 (1.1) len=-2 close=0"},
        {"the body is not consumed", kHead + "hello", kHead, ParseStatus::Complete,
         "POST /a HTTP/1.1 (1.1) len=5 close=0 host=h lentext=5"},
        {"a pipelined request is not consumed", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
         "GET /1 HTTP/1.1\r\n\r\n", ParseStatus::Complete, "GET /1 HTTP/1.1 (1.1) len=-2 close=0"},
        {"empty lines before, bare LF line ends", "\r\n\nGET / HTTP/1.0\nx-a: 1\n\nrest",
         "\r\n\nGET / HTTP/1.0\nx-a: 1\n\n", ParseStatus::Complete,
         "GET / HTTP/1.0 (1.0) len=-2 close=1 [X-A: 1]"},
        {"names canonical, values trimmed, folding, chunked",
         "PUT /c HTTP/1.1\r\ncontent-TYPE:  a/b \r\nx-fold: one\r\n two\r\n\tthree\r\n"
         "transfer-encoding: gzip\r\nContent-Length: 3\r\n\r\n3\r\nabc",
         "PUT /c HTTP/1.1\r\ncontent-TYPE:  a/b \r\nx-fold: one\r\n two\r\n\tthree\r\n"
         "transfer-encoding: gzip\r\nContent-Length: 3\r\n\r\n",
         ParseStatus::Complete,
         "PUT /c HTTP/1.1 (1.1) len=-1 close=0 ct=a/b [X-Fold: one two three] "
         "[Transfer-Encoding: chunked]"},
        {"no method", "hello\r\n\r\n", "hello\r\n", ParseStatus::Error,
         R"(error when reading request headers: cannot find http request method in "hello\r\n\r\n". Buffer size=9, contents: "hello\r\n\r\n")"},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", "GET  HTTP/1.1\r\n", ParseStatus::Error,
         R"(error when reading request headers: requestURI cannot be empty in "GET  HTTP/1.1\r\n\r\n". Buffer size=17, contents: "GET  HTTP/1.1\r\n\r\n")"},
        {"a line without colon, with one further on",
         "GET / HTTP/1.1\r\nx-a: 1\r\nFoo\r\nbar: x\r\n",
         "GET / HTTP/1.1\r\nx-a: 1\r\nFoo\r\nbar:", ParseStatus::Error,
         R"(error when reading request headers: invalid header name. Buffer size=37, contents: "GET / HTTP/1.1\r\nX-A: 1\r\nFoo\r\nbar: x\r\n")"},
        {"a bad name is known only at the end of the head",
         "GET / HTTP/1.1\r\nBad Name: x\r\n\r\nnext", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
         ParseStatus::Error,
         R"(error when reading request headers: invalid header key "Bad name". Buffer size=35, contents: "GET / HTTP/1.1\r\nBad name: x\r\n\r\nnext")"},
        {"a bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
         "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", ParseStatus::Error,
         R"(error when reading request headers: cannot parse Content-Length: non-numeric chars found. Buffer size=42, contents: "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n")"},
        {"a forbidden Trailer name", "POST / HTTP/1.1\r\nTrailer: x-sum, host\r\n\r\n",
         "POST / HTTP/1.1\r\nTrailer: x-sum, host\r\n\r\n", ParseStatus::Error,
         R"(error when reading request headers: contain forbidden trailer. Buffer size=41, contents: "POST / HTTP/1.1\r\nTrailer: X-Sum, host\r\n\r\n")"},
        {"a nameless line waits for a colon", "GET / HTTP/1.1\r\nFoo\r\n\r\n", "",
         ParseStatus::Partial, ""},
        {"a lone CR may yet open the empty line", "GET / HTTP/1.1\r\nA: b\r\n\r", "",
         ParseStatus::Partial, ""},
    };
    for (const auto& c : cases) {
        Check(ParseRequestHead, c);
    }
}

TEST(HeadParserTest, TrailerSectionsCompletePartialOrRefused) {
    // Trailers are parsed into an empty request, whose description is the empty string, so the
    // expected text of the accepted lines starts with a blank. Names are rewritten before they are
    // judged, which is why "host" is refused as "Host". In the last row the first line is
    // finished, yet nothing is consumed: a caller has to offer the section again from its start.
    const Case cases[] = {
        {"empty", "\r\nGET / HTTP/1.1\r\n\r\n", "\r\n", ParseStatus::Complete, ""},
        {"allowed lines join the headers, the next request stays",
         "x-sum: 42\r\nX-Fold: a\r\n b\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "x-sum: 42\r\nX-Fold: a\r\n b\r\n\r\n", ParseStatus::Complete,
         " [X-Sum: 42] [X-Fold: a b]"},
        {"a bad name", "Bad Key: x\r\n\r\n", "Bad Key: x\r\n\r\n", ParseStatus::Error,
         R"(error when reading request headers: invalid trailer key "Bad key". Buffer size=14, contents: "Bad key: x\r\n\r\n")"},
        {"a forbidden name", "X-Ok: 1\r\nhost: x\r\n\r\n", "X-Ok: 1\r\nhost: x\r\n\r\n",
         ParseStatus::Error,
         R"(error when reading request headers: forbidden trailer key "Host". Buffer size=20, contents: "X-Ok: 1\r\nHost: x\r\n\r\n")"},
        {"a line without colon, with one further on", "Foo\r\nA: 1\r\n",
         "Foo\r\nA:", ParseStatus::Error,
         R"(error when reading request headers: invalid header name. Buffer size=11, contents: "Foo\r\nA: 1\r\n")"},
        {"a line still arriving", "X-A: 1\r\nX-B", "", ParseStatus::Partial, ""},
    };
    for (const auto& c : cases) {
        Check(ParseTrailerSection, c);
    }
}

TEST(HeadParserTest, ViewsFollowTheHeadAndTrailerIntoTheHeadCopy) {
    std::string buffer = "POST /r HTTP/1.1\r\nhost: h\r\nTransfer-Encoding: chunked\r\n"
                         "X-A: a\r\n\r\n";
    HttpRequest request;
    const ParseResult head = ParseRequestHead(buffer, request);
    ASSERT_EQ(head.status, ParseStatus::Complete);
    // Copies the head bytes alone, with room for 64 more, and points the request's views at the
    // copy.
    RelocateHead(request, {buffer.data(), head.consumed}, 64);
    const char* const copy = request.headCopy.data();

    std::string trailer = "x-t: t\r\n\r\n";
    // The count has to be taken before parsing, because ParseTrailerSection appends to the same
    // list. It marks the first header whose views still point into the trailer buffer. The 10
    // bytes of this section fit in the 64 reserved.
    const std::size_t firstTrailer = request.headers.size();
    ASSERT_EQ(ParseTrailerSection(trailer, request).status, ParseStatus::Complete);
    KeepTrailerSection(request, trailer, firstTrailer);
    // Neither buffer is needed any more, and the head copy did not move for the trailer.
    buffer.assign(buffer.size(), '#');
    // Assigning the same length overwrites the characters in place, so a view still pointing at
    // either buffer would show up as '#' in the description below.
    trailer.assign(trailer.size(), '#');
    EXPECT_EQ(request.headCopy.data(), copy);
    // The method is the first thing in this head, so its view must begin exactly where the copy
    // begins.
    EXPECT_EQ(request.method.data(), copy);
    EXPECT_EQ(DescribeRequest(request), "POST /r HTTP/1.1 (1.1) len=-1 close=0 host=h "
                                        "[Transfer-Encoding: chunked] [X-A: a] [X-T: t]");

    // A trailer section longer than the room reserved moves the copy, and every view with it.
    std::string longer = "X-Long: " + std::string(100, 'l') + "\r\n\r\n";
    // This section is 8 + 100 + 4 = 112 bytes, more than the 64 reserved even before the first
    // trailer took its share.
    const std::size_t firstLonger = request.headers.size();
    ASSERT_EQ(ParseTrailerSection(longer, request).status, ParseStatus::Complete);
    KeepTrailerSection(request, longer, firstLonger);
    longer.assign(longer.size(), '#');
    // The address saved earlier is out of date once the copy has moved, so the method is compared
    // with where headCopy starts now.
    EXPECT_EQ(request.method.data(), request.headCopy.data());
    EXPECT_EQ(DescribeRequest(request), "POST /r HTTP/1.1 (1.1) len=-1 close=0 host=h "
                                        "[Transfer-Encoding: chunked] [X-A: a] [X-T: t] [X-Long: " +
                                            std::string(100, 'l') + "]");
}

} // namespace
} // namespace portico::http
