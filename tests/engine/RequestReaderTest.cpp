/*
 * Drives the HTTP request reader with scripted bytes and checks what it parses, refuses and leaves
 * buffered. A test lists the chunks and the final error, and a coroutine run on an io_context
 * reads the head and, if that succeeds, the body. Results are mostly flattened into an Outcome
 * that owns its strings, so runs over differently cut input can be compared. Requests sharing a
 * connection must also share the input buffer, since bytes of the next one may already be in it.
 * Tables cover accepted requests and exact failure texts; the later tests cover limits, buffer
 * reuse, multipart checks and stream ends.
 */
#include "engine/RequestReader.hpp"

#include "support/DescribeRequest.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace portico::engine {
namespace {

using namespace http;

// Delivers scripted chunks as a socket would: each read takes what fits of the current chunk.
// Every chunk lives in a heap block of exactly its size, so reading past one is a sanitizer
// error. After the last chunk, reads end with `end` (the end of the stream by default).
class ScriptedSource final : public RequestSource {
  public:
    // An empty vector makes the very first read return `end`. That differs from a vector holding
    // one empty string, which would first give a successful read of zero bytes, so tests with no
    // input pass no chunk at all.
    explicit ScriptedSource(const std::vector<std::string>& chunks,
                            std::error_code end = asio::error::eof)
        : end_(end) {
        for (const auto& chunk : chunks) {
            auto block = std::make_unique<char[]>(chunk.size());
            std::memcpy(block.get(), chunk.data(), chunk.size());
            chunks_.push_back({std::move(block), chunk.size()});
        }
    }

    // Completes without ever suspending, so the order of reads depends only on the reader under
    // test. Once the chunks are used up, each further call returns the same error with a count of
    // zero.
    platform::Task<std::pair<std::error_code, std::size_t>>
    ReadSome(std::span<char> into) override {
        // Logged before the end check, so a read that only meets the end of the script counts too.
        // A test can therefore prove that no read was attempted at all.
        events += 'r';
        if (next_ == chunks_.size()) {
            co_return std::pair{end_, std::size_t{0}};
        }
        Chunk& chunk = chunks_[next_];
        // One read never crosses into the next chunk, so chunk borders act as packet borders. A
        // chunk larger than the space offered takes several reads: 4200 bytes through a 64-byte
        // buffer need at least 66.
        const std::size_t count = std::min(into.size(), chunk.size - offset_);
        std::memcpy(into.data(), chunk.bytes.get() + offset_, count);
        offset_ += count;
        delivered += count;
        // The offset must go back to zero together with the step to the next chunk; otherwise the
        // next chunk would start in its middle and `chunk.size - offset_` could wrap around.
        if (offset_ == chunk.size) {
            ++next_;
            offset_ = 0;
        }
        co_return std::pair{std::error_code{}, count};
    }

    std::string events; // 'r' per read
    // Bytes handed out so far. Limit tests compare it with the length of the first chunk to show
    // that a refusal came before any further data was fetched.
    std::size_t delivered = 0;

  private:
    // The size is kept beside the block because a `char[]` held by unique_ptr doesn't know its own
    // length.
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    std::error_code end_;
};

// Everything a read produced, as plain strings, so runs can be compared.
struct Outcome {
    // The defaults describe success with no text. When the head fails, the body fields keep these
    // values, so a `bodyKind` of None proves a good body only if `headKind` is None as well.
    FailureKind headKind = FailureKind::None;
    std::string headText;
    FailureKind bodyKind = FailureKind::None;
    std::string bodyText;
    std::string request; // DescribeRequest() after the body, so stale views would show
    std::string leftover;

    // Defaulted, so a field added to Outcome joins the comparison by itself. It must then not
    // depend on how the input was cut, or the split checks will fail.
    bool operator==(const Outcome&) const = default;
};

// The parameters are references held across suspension points, so the objects behind them must
// outlive the run. Callers meet this by keeping them as locals while RunToCompletion blocks. The
// overload is picked by the type of the last argument.
platform::Task<void> ReadHeadAndBody(RequestSource& source, InputBuffer& input,
                                     HttpRequest& request, const ServiceSettings& settings,
                                     Outcome& outcome) {
    RequestFailure head = co_await ReadRequestHead(source, input, request);
    outcome.headKind = head.kind;
    outcome.headText = head.text;
    // The body reader relies on a parsed head to know the length and coding, so it is not called
    // after a failed one.
    if (head.Failed()) {
        co_return;
    }
    RequestFailure body = co_await ReadRequestBody(source, input, request, settings);
    outcome.bodyKind = body.kind;
    outcome.bodyText = body.text;
}

// The same two reads, keeping the whole failure (its error code included).
platform::Task<void> ReadHeadAndBody(RequestSource& source, InputBuffer& input,
                                     HttpRequest& request, const ServiceSettings& settings,
                                     RequestFailure& failure) {
    // One variable serves both steps: a successful head leaves kind None, which the body's result
    // then replaces. The caller sees the first failure, or the body's success.
    failure = co_await ReadRequestHead(source, input, request);
    if (!failure.Failed()) {
        failure = co_await ReadRequestBody(source, input, request, settings);
    }
}

// Blocks until the coroutine has finished. Asio hands an exception from the coroutine to the
// completion handler; rethrowing it there lets it leave `run()` and reach the test instead of
// vanishing. A context that has run out of work is stopped, so callers must call `restart()`
// before passing it in again.
void RunToCompletion(asio::io_context& context, platform::Task<void> work) {
    asio::co_spawn(context, std::move(work), [](std::exception_ptr error) {
        if (error) {
            std::rethrow_exception(error);
        }
    });
    context.run();
}

struct Reader {
    ServiceSettings settings;
    // Also the limit for a head, which has to fit the buffer whole. The head and trailer tests
    // rely on 4096, so a different default here means new sizes there.
    std::size_t capacity = 4096;

    // The input buffer dies when this returns, while the head fields of a request without a
    // chunked body are views into it. Callers that pass their own request may therefore look only
    // at `body` afterwards; anything about the head has to come from the returned Outcome.
    Outcome Read(ScriptedSource& source, HttpRequest& request) const {
        asio::io_context context;
        InputBuffer input(capacity);
        Outcome outcome;
        RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, outcome));
        // What a failed read leaves buffered depends on how the bytes arrived; it is dropped
        // with the connection anyway.
        if (outcome.headKind == FailureKind::None) {
            // Taken while the buffer is still alive, and also when the body failed. Split checks
            // on body failures thus require the half-read request to look the same however its
            // bytes arrived.
            outcome.request = DescribeRequest(request);
            if (outcome.bodyKind == FailureKind::None) {
                // Copies the bytes that belong to a following request. For a single complete
                // request this must be empty, which shows that the reader consumed its input to
                // the last byte.
                outcome.leftover.assign(input.Bytes().data(), input.Size());
            }
        }
        return outcome;
    }

    Outcome Read(const std::vector<std::string>& chunks) const {
        ScriptedSource source(chunks);
        HttpRequest request;
        return Read(source, request);
    }
};

// Whole, split in two at every offset, and one byte at a time: the same outcome each time.
void ExpectSameAtEverySplit(const Reader& reader, const std::string& input,
                            const Outcome& expected) {
    // Starting at 1 and stopping before the size keeps both halves non-empty, so no read succeeds
    // with zero bytes. An 18-byte request gives 17 splits.
    for (std::size_t split = 1; split < input.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        // A fatal assertion leaves only this function: the first bad split ends the loop and skips
        // the byte-by-byte run, but the calling test carries on.
        ASSERT_EQ(reader.Read({input.substr(0, split), input.substr(split)}), expected);
    }
    // Each byte becomes a chunk, and so a read, of its own. Every state in which the reader can
    // run out of input is then passed through in a single run.
    std::vector<std::string> bytes;
    for (char c : input) {
        bytes.emplace_back(1, c);
    }
    SCOPED_TRACE("one byte at a time");
    EXPECT_EQ(reader.Read(bytes), expected);
}

// A std::string rather than a literal, so that the tables can append chunk lines to it with `+`.
const std::string kChunkedHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(RequestReaderTest, ReadsWellFormedRequests) {
    struct Case {
        std::string_view name;
        std::string input;
        // Expected DescribeRequest() text. In it, `len` is -2 when the head gives no length, the
        // number itself for Content-Length, and -1 for a chunked body with data; a chunked body
        // that turns out empty ends up with 0. Header lines in brackets are those still in the
        // list, so a name that was taken out, such as Host, shows only through its own field or
        // not at all.
        std::string request;
    };
    // In the long chunked case the sizes are hexadecimal: 5 gives "hello", 6 gives " world", a
    // gives ten digits and B gives eleven letters, 32 bytes in total, and 000 ends the body as 0
    // would. When the stream ends in the trailer before its closing empty line, the body is kept
    // but the trailer line is not: "X-A: 1" is missing from the expected text although that line
    // had arrived complete.
    const Case cases[] = {
        {"minimal HTTP/1.1, no Host needed", "GET / HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0"},
        {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0"},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0 host=x"},
        {"blank inside the target", "GET /a b HTTP/1.1\r\n\r\n",
         "GET /a b HTTP/1.1 (1.1) len=-2 close=0"},
        {"no protocol is HTTP/1.0", "GET /\r\n\r\n", "GET / HTTP/1.0 (1.0) len=-2 close=1"},
        {"unknown protocol is accepted as older", "GET / FOO/2\r\n\r\n",
         "GET / FOO/2 (1.0) len=-2 close=1"},
        {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n",
         "GET / HTTP/1.0 (1.0) len=-2 close=1"},
        {"HTTP/1.0 keep-alive in any case", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "GET / HTTP/1.0 (1.0) len=-2 close=0 [Connection: Keep-Alive]"},
        {"HTTP/1.0 keep-alive among tokens",
         "GET / HTTP/1.0\r\nconnection: foo , keep-alive\r\n\r\n",
         "GET / HTTP/1.0 (1.0) len=-2 close=0 [Connection: foo , keep-alive]"},
        {"HTTP/1.0 keep-alive only from the first Connection line",
         "GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n",
         "GET / HTTP/1.0 (1.0) len=-2 close=1 [Connection: foo] [Connection: keep-alive]"},
        {"exactly close closes and is not kept", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=1"},
        {"Close is not close", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0 [Connection: Close]"},
        {"a later Connection line clears close",
         "GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive, close\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0 [Connection: keep-alive, close]"},
        // User-Agent is taken out of the list like the others with an effect, and kept nowhere.
        {"special names, last wins, others canonical and in order",
         "GET / HTTP/1.1\r\nhost: a\r\nHOST: b\r\nuser-agent:  UA 1  \r\ncontent-type: text/plain"
         "\r\nx-custom-HEADER: y\r\nX-Dup: 1\r\nx-dup: 2\r\nwww-authenticate: z\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0 host=b ct=text/plain "
         "[X-Custom-Header: y] [X-Dup: 1] [X-Dup: 2] [Www-Authenticate: z]"},
        {"values: blanks skipped, tabs kept, empty allowed",
         "GET / HTTP/1.1\r\nX-Empty:\r\nX-Tab:\tv\t\r\nX-Colons: a:b: c \r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0 [X-Empty: ] [X-Tab: \tv\t] [X-Colons: a:b: c]"},
        {"obsolete line folding",
         "GET / HTTP/1.1\r\nX-Fold: one\r\n two\r\n\tthree  \r\nX-Next: n\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0 [X-Fold: one two three] [X-Next: n]"},
        {"folding onto an empty value", "GET / HTTP/1.1\r\nX-Fold:\r\n  two\r\n\r\n",
         "GET / HTTP/1.1 (1.1) len=-2 close=0 [X-Fold: two]"},
        {"Content-Length with leading zeros",
         "POST / HTTP/1.1\r\nContent-Length: 0005\r\n\r\nhello",
         "POST / HTTP/1.1 (1.1) len=5 close=0 lentext=0005 body=hello"},
        {"Content-Length zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "POST / HTTP/1.1 (1.1) len=0 close=0 lentext=0"},
        {"no length: a body-like tail is not read", "POST / HTTP/1.1\r\n\r\n",
         "POST / HTTP/1.1 (1.1) len=-2 close=0"},
        {"identity coding is ignored",
         "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi",
         "POST / HTTP/1.1 (1.1) len=2 close=0 lentext=2 body=hi"},
        {"chunked wins over Content-Length before and after",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "POST / HTTP/1.1 (1.1) len=-1 close=0 [Transfer-Encoding: chunked] body=abc"},
        {"Content-Encoding noted and kept", "POST / HTTP/1.1\r\ncontent-encoding: gzip\r\n\r\n",
         "POST / HTTP/1.1 (1.1) len=-2 close=0 enc [Content-Encoding: gzip]"},
        {"chunks, extensions, either hex case, trailer",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, x-b\r\n\r\n"
         "5\r\nhello\r\n6;ext=\"a\"\r\n world\r\na\r\n0123456789\r\nB \r\nABCDEFGHIJK\r\n"
         "000\r\nx-sum: 42\r\nX-Fold: a\r\n b\r\n\r\n",
         "POST /c HTTP/1.1 (1.1) len=-1 close=0 [Transfer-Encoding: chunked] [X-Sum: 42] "
         "[X-Fold: a b] body=hello world0123456789ABCDEFGHIJK"},
        {"fifteen hex digits are allowed", kChunkedHead + "000000000000005\r\nhello\r\n0\r\n\r\n",
         "POST /c HTTP/1.1 (1.1) len=-1 close=0 [Transfer-Encoding: chunked] body=hello"},
        {"empty chunked body has length 0", kChunkedHead + "0\r\n\r\n",
         "POST /c HTTP/1.1 (1.1) len=0 close=0 [Transfer-Encoding: chunked]"},
        {"the stream ending in the trailer keeps the body",
         kChunkedHead + "1\r\nx\r\n0\r\nX-A: 1\r\n",
         "POST /c HTTP/1.1 (1.1) len=-1 close=0 [Transfer-Encoding: chunked] body=x"},
        {"the stream ending right after the last chunk", kChunkedHead + "0\r\n",
         "POST /c HTTP/1.1 (1.1) len=0 close=0 [Transfer-Encoding: chunked]"},
    };
    const Reader reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields follow the order of Outcome's members. The last one, empty, demands that
        // nothing is left in the buffer.
        const Outcome expected{FailureKind::None, {}, FailureKind::None, {}, c.request, {}};
        ASSERT_EQ(reader.Read({c.input}), expected);
        // A buffer of exactly the request's size: any read past the received bytes is caught.
        Reader exact;
        // The reader then has no spare room: an 18-byte request gets an 18-byte buffer, filled to
        // its end by the first read. It also shows that a request needs no more space than its own
        // bytes.
        exact.capacity = c.input.size();
        ASSERT_EQ(exact.Read({c.input}), expected);
        ExpectSameAtEverySplit(reader, c.input, expected);
    }
}

TEST(RequestReaderTest, EveryFailureHasItsExactText) {
    // Exactly one of the two texts is set in each case. A filled `headText` means the head is
    // refused; an empty one means the head must pass and the body must fail with `bodyText`.
    struct Case {
        std::string_view name;
        std::string input;
        std::string headText;
        std::string bodyText;
        // The reasons decided at the request line or a nameless line quote what had arrived by
        // then, so splitting the input changes their Buffer size.
        bool sameAtEverySplit = true;
    };
    // Quoted buffers show names already canonicalised in place, so "Bad Name" comes back as "Bad
    // name", while a line cut off by the end of the stream keeps its spelling. Trailer failures
    // use the same frame but count from the trailer on: "Bad Key: x" with its two line ends makes
    // 14 bytes. Sixteen hex digits are refused by their number, though the value is only 1. The
    // text for a missing CR holds a real CR byte, whereas the one for LF holds a backslash and an
    // n, hence the raw strings.
    const Case cases[] = {
        {"no method: no blank", "hello\r\n\r\n",
         R"(error when reading request headers: cannot find http request method in "hello\r\n\r\n". Buffer size=9, contents: "hello\r\n\r\n")",
         "", false},
        {"no method: leading blank", " GET / HTTP/1.1\r\n\r\n",
         R"(error when reading request headers: cannot find http request method in " GET / HTTP/1.1\r\n\r\n". Buffer size=19, contents: " GET / HTTP/1.1\r\n\r\n")",
         "", false},
        {"no method: empty lines are quoted too", "\r\n\nhi\r\n\r\n",
         R"(error when reading request headers: cannot find http request method in "\r\n\nhi\r\n\r\n". Buffer size=9, contents: "\r\n\nhi\r\n\r\n")",
         "", false},
        {"no method: invalid UTF-8 and control bytes", "\xff\x01\xc3\xa9\r\n\r\n",
         R"(error when reading request headers: cannot find http request method in "\xff\x01é\r\n\r\n". Buffer size=8, contents: "\xff\x01é\r\n\r\n")",
         "", false},
        {"empty target", "GET  HTTP/1.1\r\n\r\n",
         R"(error when reading request headers: requestURI cannot be empty in "GET  HTTP/1.1\r\n\r\n". Buffer size=17, contents: "GET  HTTP/1.1\r\n\r\n")",
         "", false},
        {"line without colon, colon further on",
         "GET / HTTP/1.1\r\nx-a: 1\r\nFoo\r\nbar: x\r\n\r\n",
         R"(error when reading request headers: invalid header name. Buffer size=39, contents: "GET / HTTP/1.1\r\nX-A: 1\r\nFoo\r\nbar: x\r\n\r\n")",
         "", false},
        {"blank in a name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
         R"(error when reading request headers: invalid header key "Bad name". Buffer size=31, contents: "GET / HTTP/1.1\r\nBad name: x\r\n\r\n")",
         ""},
        {"the last bad name outranks a bad Content-Length",
         "GET / HTTP/1.1\r\nA b: 1\r\ncontent-length: x\r\nC\td: 2\r\n\r\n",
         R"(error when reading request headers: invalid header key "C\td". Buffer size=53, contents: "GET / HTTP/1.1\r\nA b: 1\r\nContent-Length: x\r\nC\td: 2\r\n\r\n")",
         ""},
        {"a bad name outranks a nameless line", "GET / HTTP/1.1\r\nA b: 1\r\nFoo\r\nX: 1\r\n\r\n",
         R"(error when reading request headers: invalid header key "A b". Buffer size=37, contents: "GET / HTTP/1.1\r\nA b: 1\r\nFoo\r\nX: 1\r\n\r\n")",
         "", false},
        {"a folded line with a colon is a line of its own",
         "GET / HTTP/1.1\r\nX-A: 1\r\n b: 2\r\n\r\n",
         R"(error when reading request headers: invalid header key " b". Buffer size=33, contents: "GET / HTTP/1.1\r\nX-A: 1\r\n b: 2\r\n\r\n")",
         ""},
        {"Content-Length not numeric", "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
         R"(error when reading request headers: cannot parse Content-Length: non-numeric chars found. Buffer size=42, contents: "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n")",
         ""},
        {"Content-Length too long",
         "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         R"(error when reading request headers: cannot parse Content-Length: too long int. Buffer size=57, contents: "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")",
         ""},
        {"Content-Length with a sign", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n",
         R"(error when reading request headers: cannot parse Content-Length: unexpected first char found. Expecting 0-9. Buffer size=39, contents: "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n")",
         ""},
        {"the first Content-Length fault stands",
         "POST / HTTP/1.1\r\nContent-Length: \r\nContent-Length: +1\r\n\r\n",
         R"(error when reading request headers: cannot parse Content-Length: empty integer. Buffer size=57, contents: "POST / HTTP/1.1\r\nContent-Length: \r\nContent-Length: +1\r\n\r\n")",
         ""},
        {"forbidden name in Trailer", "POST / HTTP/1.1\r\nTrailer: x-sum, host\r\n\r\n",
         R"(error when reading request headers: contain forbidden trailer. Buffer size=41, contents: "POST / HTTP/1.1\r\nTrailer: X-Sum, host\r\n\r\n")",
         ""},
        {"empty name in Trailer", "POST / HTTP/1.1\r\nTrailer: a,,b\r\n\r\n",
         R"(error when reading request headers: contain forbidden trailer. Buffer size=34, contents: "POST / HTTP/1.1\r\nTrailer: A,,B\r\n\r\n")",
         ""},
        {"the stream ends inside the head", "GET / HTTP/1.1\r\nhost: x",
         R"(error when reading request headers: EOF. Buffer size=23, contents: "GET / HTTP/1.1\r\nhost: x")",
         ""},
        {"a nameless line waits for a colon that never comes", "GET / HTTP/1.1\r\nFoo\r\n\r\n",
         R"(error when reading request headers: EOF. Buffer size=23, contents: "GET / HTTP/1.1\r\nFoo\r\n\r\n")",
         ""},
        {"blank in a trailer name", kChunkedHead + "0\r\nBad Key: x\r\n\r\n", "",
         R"(error when reading request headers: invalid trailer key "Bad key". Buffer size=14, contents: "Bad key: x\r\n\r\n")"},
        {"forbidden trailer line", kChunkedHead + "0\r\nX-Ok: 1\r\nhost: x\r\n\r\n", "",
         R"(error when reading request headers: forbidden trailer key "Host". Buffer size=20, contents: "X-Ok: 1\r\nHost: x\r\n\r\n")"},
        {"body shorter than announced", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "",
         "unexpected EOF"},
        {"a coding other than chunked reads as chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nhello", "", "empty hex number"},
        {"sixteen hex digits", kChunkedHead + "0000000000000001\r\nx\r\n0\r\n\r\n", "",
         "too large hex number"},
        {"chunk data not followed by CR LF", kChunkedHead + "5\r\nhelloXY0\r\n\r\n", "",
         "cannot find crlf at the end of chunk"},
        {"the stream ends inside a chunk", kChunkedHead + "5\r\nhel", "", "unexpected EOF"},
        {"the stream ends before the chunk's CR LF", kChunkedHead + "5\r\nhello\r", "",
         "unexpected EOF"},
        {"the stream ends before a chunk size", kChunkedHead, "", "unexpected EOF"},
        {"the stream ends after the size digits", kChunkedHead + "5", "",
         "cannot read '\r' char at the end of chunk size: EOF"},
        {"the stream ends inside an extension", kChunkedHead + "5;name=value", "",
         "cannot read '\r' char at the end of chunk size: EOF"},
        {"the stream ends after the size's CR", kChunkedHead + "5\r", "",
         R"(cannot read '\n' char at the end of chunk size: EOF)"},
        {"another byte after the size's CR", kChunkedHead + "5\rx", "",
         R"(unexpected char 'x' at the end of chunk size. Expected '\n')"},
        {"a second CR after the size's CR", kChunkedHead + "5\r\r\n", "",
         R"(unexpected char '\r' at the end of chunk size. Expected '\n')"},
        {"malformed multipart body",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
         "Content-Length: 5\r\n\r\nhello",
         "", "cannot read multipart/form-data body: no boundary line opens the body"},
    };
    const Reader reader;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run over unsplit input serves twice: it is checked against the table, then becomes
        // the reference for the split runs.
        const Outcome outcome = reader.Read({c.input});
        if (!c.headText.empty()) {
            EXPECT_EQ(outcome.headKind, FailureKind::Malformed);
            EXPECT_EQ(outcome.headText, c.headText);
        } else {
            // Checked first in meaning: without a good head, a wrong body text would only say that
            // the body was never read.
            EXPECT_EQ(outcome.headKind, FailureKind::None);
            EXPECT_EQ(outcome.bodyKind, FailureKind::Malformed);
            EXPECT_EQ(outcome.bodyText, c.bodyText);
        }
        if (c.sameAtEverySplit) {
            ExpectSameAtEverySplit(reader, c.input, outcome);
        } else {
            // Still refused at every split for the same reason, quoting fewer bytes perhaps.
            constexpr std::size_t kFrame =
                std::string_view("error when reading request headers: ").size();
            // Keeps the part of the text that doesn't depend on the bytes received. The search
            // starts after the 36 characters of the frame and stops at the first quote or full
            // stop, giving "cannot find http request method in " in one case and "invalid header
            // name" in another.
            const std::string reason =
                c.headText.substr(0, c.headText.find_first_of("\".", kFrame));
            for (std::size_t split = 1; split < c.input.size(); ++split) {
                const Outcome part = reader.Read({c.input.substr(0, split), c.input.substr(split)});
                EXPECT_EQ(part.headKind, FailureKind::Malformed) << "split at " << split;
                EXPECT_TRUE(part.headText.starts_with(reason)) << part.headText;
            }
        }
    }
}

TEST(RequestReaderTest, WorkedExampleIs128Bytes) {
    const Outcome outcome = Reader{}.Read({"hello\r\n\r\n"});
    // The sum is 36 for the frame, 35 for the reason up to its quote, 15 for the quoted input, 27
    // for ". Buffer size=9, contents: " and 15 for the contents. The 15 is five letters, four
    // escapes of two characters and two quotes.
    ASSERT_EQ(outcome.headText.size(), 128u);
    // Each CR and LF is shown as two characters, never as the byte itself.
    EXPECT_EQ(outcome.headText.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(outcome.headText.substr(outcome.headText.size() - 15), R"("hello\r\n\r\n")");
}

TEST(RequestReaderTest, LongBuffersAreShownByTheirEnds) {
    // 454 bytes are over the 400 that are shown whole, so the contents become the first 200 and
    // the last 200 bytes. The cut counts raw bytes, before escaping: the tail is 196 letters plus
    // the four line-end bytes, which then print as eight characters. The line quoted in the reason
    // is not shortened.
    const std::string input = std::string(450, 'x') + "\r\n\r\n";
    const std::string expected =
        "error when reading request headers: cannot find http request "
        "method in \"" +
        std::string(450, 'x') + "\\r\\n\\r\\n\". Buffer size=454, contents: \"" +
        std::string(200, 'x') + "\"...\"" + std::string(196, 'x') + "\\r\\n\\r\\n\"";
    EXPECT_EQ(Reader{}.Read({input}).headText, expected);

    // Exactly 400 bytes is the largest buffer still shown in one piece, without the dots.
    const std::string exactly400 = std::string(396, 'x') + "\r\n\r\n";
    EXPECT_TRUE(Reader{}
                    .Read({exactly400})
                    .headText.ends_with("Buffer size=400, contents: \"" + std::string(396, 'x') +
                                        "\\r\\n\\r\\n\""));
}

// Builds a valid head of exactly `size` bytes. The fixed parts take 24 and 4 bytes, so 4096 leaves
// a header value of 4068 letters. The size must be at least 28, or the unsigned subtraction wraps
// around.
std::string HeadOfSize(std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

TEST(RequestReaderTest, HeadMustFitTheInputBuffer) {
    const Reader reader;
    const std::string fits = HeadOfSize(4096);
    const Outcome accepted = reader.Read({fits});
    EXPECT_EQ(accepted.headKind, FailureKind::None);
    EXPECT_EQ(accepted.request,
              "GET / HTTP/1.1 (1.1) len=-2 close=0 [X-Fill: " + std::string(4068, 'a') + "]");
    ExpectSameAtEverySplit(reader, fits, accepted);

    // One byte more than the buffer holds, so the buffer is full before the closing LF can arrive.
    // The split runs require the same refusal and text for any cut.
    const std::string tooLong = HeadOfSize(4097);
    const Outcome refused = reader.Read({tooLong});
    EXPECT_EQ(refused.headKind, FailureKind::HeadTooLarge);
    ExpectSameAtEverySplit(reader, tooLong, refused);
}

TEST(RequestReaderTest, HeadAfterPipelinedBytesGetsTheWholeBuffer) {
    // The second head starts 19 bytes into the buffer, so it only fits once the buffer moves
    // its unconsumed bytes to the front.
    const std::string first = "GET /1 HTTP/1.1\r\n\r\n";
    const std::string second = HeadOfSize(4096);
    // The first read brings 119 bytes, 19 for the first request and 100 of the second head. Behind
    // them 3977 bytes are free but 3996 are still to come, exactly the 19 that the first request
    // no longer needs.
    ScriptedSource source({first + second.substr(0, 100), second.substr(100)});
    asio::io_context context;
    InputBuffer input(4096);
    HttpRequest request;
    Outcome one;
    Outcome two;
    const ServiceSettings settings;
    RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, one));
    // Has to be checked before the second run, which moves the buffered bytes and parses into the
    // same request object.
    EXPECT_EQ(request.target, "/1");
    context.restart();
    RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, two));
    EXPECT_EQ(two.headKind, FailureKind::None);
    EXPECT_EQ(request.Header("X-Fill"), std::string(4068, 'a'));
}

TEST(RequestReaderTest, PipelinedRequestsStayBuffered) {
    const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
    struct Case {
        std::string_view name;
        std::string first;
    };
    const Case cases[] = {
        {"no body", "GET /1 HTTP/1.1\r\n\r\n"},
        {"Content-Length body", "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        {"chunked body with trailer", kChunkedHead + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
        {"body of a request without length", "POST /1 HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both requests arrive in one chunk, so a single read can buffer them together and the
        // second is there before it is asked for.
        ScriptedSource source({c.first + second});
        asio::io_context context;
        InputBuffer input(4096);
        HttpRequest request;
        const ServiceSettings settings;
        Outcome outcome;
        RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, outcome));
        EXPECT_EQ(outcome.bodyKind, FailureKind::None);
        // The body reader must stop exactly at the end of the first request. A byte too many or
        // too few would show here as a damaged start of the second one. Without a length, the
        // bytes after the head count as the next request, not as a body.
        EXPECT_EQ(std::string_view(input.Bytes().data(), input.Size()), second);
        // The next head is parsed from what is buffered, without another read.
        const std::string reads = source.events;
        context.restart();
        RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, outcome));
        EXPECT_EQ(request.target, "/2");
        EXPECT_EQ(source.events, reads);
        EXPECT_TRUE(input.Empty());
    }
}

TEST(RequestReaderTest, HeadFieldsViewTheInputBufferUnlessTheBodyIsChunked) {
    asio::io_context context;
    const ServiceSettings settings;
    Outcome outcome;
    {
        ScriptedSource source({"GET /x HTTP/1.1\r\nhost: h\r\n\r\n"});
        InputBuffer input(4096);
        // Taken while the buffer is still empty, so this is the address where the first received
        // byte will land.
        const char* start = input.FreeSpace().data();
        HttpRequest request;
        RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, outcome));
        // Parsed where it lies: the name was canonicalised in the buffer itself.
        EXPECT_EQ(request.method.data(), start);
        // The request line with its CR LF is 17 bytes long, so offset 17 is where "host" was
        // received. Finding "Host" there shows that the name was rewritten in place.
        EXPECT_EQ(std::string_view(start + 17, 4), "Host");
    }
    {
        // Enough chunk bytes pass through the buffer to overwrite where the head was.
        std::string body;
        // Each round is 14 bytes on the wire for 9 bytes of data, so 4200 bytes go through the
        // 64-byte buffer and 2700 end up in the body. The head takes 57 bytes and just fits.
        for (int i = 0; i < 300; ++i) {
            body += "9\r\n123456789\r\n";
        }
        ScriptedSource source({"POST /y HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                               body, "0\r\nX-T: t\r\n\r\n"});
        InputBuffer input(64);
        HttpRequest request;
        context.restart();
        RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, outcome));
        EXPECT_EQ(outcome.bodyKind, FailureKind::None);
        // The head fields must point into the request's own copy by now. Views left on the buffer
        // would show chunk bytes instead of the method, target and host checked below.
        EXPECT_EQ(request.method.data(), request.headCopy.data());
        EXPECT_EQ(request.target, "/y");
        EXPECT_EQ(request.host, "h");
        EXPECT_EQ(request.Header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(request.Header("X-T"), "t");
        EXPECT_EQ(request.body.size(), 2700u);
    }
}

// The repeating alphabet makes a lost, doubled or shifted piece visible, which a body of one
// repeated letter would hide unless its length changed too.
std::string BodyOfSize(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

TEST(RequestReaderTest, BodyLimitIsMaxBodyBytes) {
    const Reader reader;
    const std::string body = BodyOfSize(4194304);
    {
        const std::string head = "POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n";
        // The first 1000 body bytes arrive together with the head, so the reader has to join what
        // is already buffered with what it reads later.
        ScriptedSource source({head + body.substr(0, 1000), body.substr(1000)});
        HttpRequest request;
        const Outcome outcome = reader.Read(source, request);
        EXPECT_EQ(outcome.bodyKind, FailureKind::None);
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 4 MiB each.
        EXPECT_TRUE(request.body == body);
    }
    {
        const std::string head = "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n";
        // The head is a chunk of its own, so `delivered` stays at the head's size only if the
        // refusal comes from the announced length alone. The 4194305 bytes are available but must
        // not be asked for.
        ScriptedSource source({head, body + "x"});
        HttpRequest request;
        EXPECT_EQ(reader.Read(source, request).bodyKind, FailureKind::BodyTooLarge);
        EXPECT_EQ(source.delivered, head.size()); // not one body byte was read
    }
    {
        // 400000 in hexadecimal is 4194304, the same limit as above; 400001 in the next block is
        // one byte over it.
        ScriptedSource source({kChunkedHead + "400000\r\n", body, "\r\n0\r\n\r\n"});
        HttpRequest request;
        EXPECT_EQ(reader.Read(source, request).bodyKind, FailureKind::None);
        EXPECT_TRUE(request.body == body);
    }
    {
        const std::string head = kChunkedHead + "400001\r\n";
        ScriptedSource source({head, body + "x"});
        HttpRequest request;
        EXPECT_EQ(reader.Read(source, request).bodyKind, FailureKind::BodyTooLarge);
        EXPECT_EQ(source.delivered, head.size());
        EXPECT_TRUE(request.body.empty());
    }
}

TEST(RequestReaderTest, ChunksAddingUpPastTheLimitAreRefusedAtTheSize) {
    Reader reader;
    reader.settings.maxBodyBytes = 10;
    {
        // The first chunk fits the limit of 10, and the second is refused as soon as its size is
        // known, since 6 + 5 = 11. Its data sits in the next chunk of the script and must stay
        // there. The six bytes already accepted must not remain in the request's body either.
        const std::string upToSize = kChunkedHead + "6\r\nabcdef\r\n5\r\n";
        ScriptedSource source({upToSize, "vwxyz\r\n0\r\n\r\n"});
        HttpRequest request;
        EXPECT_EQ(reader.Read(source, request).bodyKind, FailureKind::BodyTooLarge);
        EXPECT_EQ(source.delivered, upToSize.size());
        EXPECT_TRUE(request.body.empty());
    }
    // 6 + 4 reaches the limit exactly, which is still allowed.
    const Outcome exactly = reader.Read({kChunkedHead + "6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n"});
    EXPECT_EQ(exactly.bodyKind, FailureKind::None);
    EXPECT_TRUE(exactly.request.ends_with("body=abcdefghij"));
}

TEST(RequestReaderTest, TrailerSectionMustFitTheInputBuffer) {
    const Reader reader;
    // The trailer line is longer than the 4096-byte buffer and never ends. The failure has the
    // same kind as an oversized head but is reported by the body read, because the head itself was
    // complete.
    const Outcome outcome = reader.Read({kChunkedHead + "0\r\nX-A: " + std::string(5000, 'a')});
    EXPECT_EQ(outcome.headKind, FailureKind::None);
    EXPECT_EQ(outcome.bodyKind, FailureKind::HeadTooLarge);
}

TEST(RequestReaderTest, MultipartBodiesAreCheckedOnlyWhenAsked) {
    const std::string form = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                             "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
                             "\r\n2\r\n--b--\r\n";
    // Computes Content-Length from the body, so a case can change the body without breaking the
    // framing. `extra` must be empty or consist of whole lines ending in CR LF, as the
    // Content-Length line follows it directly.
    const auto request = [&](std::string_view extra, const std::string& body) {
        return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"b\"\r\n" +
               std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    {
        ScriptedSource source({request("", form)});
        HttpRequest parsed;
        EXPECT_EQ(Reader{}.Read(source, parsed).bodyKind, FailureKind::None);
        // The check only validates: the raw form is still stored as the body, byte for byte.
        EXPECT_EQ(parsed.body, form);
    }
    // What is not a form passes where no check is asked for.
    struct Case {
        std::string_view name;
        std::string input;
        bool preParse;
    };
    const Case unparsed[] = {
        {"with a Content-Encoding", request("Content-Encoding: gzip\r\n", "not a form"), true},
        {"with pre-parsing off", request("", "not a form"), false},
        {"with an empty boundary",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; "
         "boundary=\r\nContent-Length: 3\r\n\r\nabc",
         true},
    };
    for (const auto& c : unparsed) {
        SCOPED_TRACE(c.name);
        Reader reader;
        reader.settings.preParseMultipart = c.preParse;
        const Outcome outcome = reader.Read({c.input});
        EXPECT_EQ(outcome.bodyKind, FailureKind::None);
        // Takes everything after the first empty line of the input as the expected body, which
        // must come through unchanged.
        EXPECT_TRUE(
            outcome.request.ends_with("body=" + c.input.substr(c.input.find("\r\n\r\n") + 4)))
            << outcome.request;
    }
}

TEST(RequestReaderTest, EmptyLinesThenTheEndCloseQuietly) {
    // The last input ends in a lone CR, so an empty line that is only half received still counts
    // as nothing sent. A connection closed at that point is no error and gets no failure text.
    for (const std::string input : {"", "\r\n", "\r\n\n\r\n\r"}) {
        // Traces the length because the inputs are made of line ends, which would be unreadable in
        // the output.
        SCOPED_TRACE(input.size());
        ScriptedSource source(input.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{input});
        HttpRequest request;
        const Outcome outcome = Reader{}.Read(source, request);
        EXPECT_EQ(outcome.headKind, FailureKind::ClosedQuietly);
        EXPECT_EQ(outcome.headText, "");
    }
}

TEST(RequestReaderTest, ReadFailuresAreSocketFailures) {
    // An error other than the end of the stream. Cutting the input inside a head or body must now
    // give kind Socket, where the plain end of the stream in the failure table gives Malformed.
    const std::error_code reset = make_error_code(asio::error::connection_reset);
    struct Case {
        std::string_view name;
        std::string input;
        bool inBody;
        std::string text;
    };
    const Case cases[] = {
        {"before any byte", "", false, reset.message()},
        {"inside the head", "GET / HTTP/1.1\r\n", false, reset.message()},
        {"inside a Content-Length body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", true,
         reset.message()},
        {"before a chunk size", kChunkedHead, true, reset.message()},
        {"inside a chunk-size line", kChunkedHead + "5", true,
         "cannot read '\r' char at the end of chunk size: " + reset.message()},
        {"after the chunk size's CR", kChunkedHead + "5\r", true,
         "cannot read '\\n' char at the end of chunk size: " + reset.message()},
        {"inside the trailer", kChunkedHead + "0\r\nX-A", true, reset.message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.input.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.input},
                              reset);
        // Run by hand instead of through Reader, whose Outcome has no room for the error code that
        // is compared here.
        asio::io_context context;
        InputBuffer input(4096);
        HttpRequest request;
        const ServiceSettings settings;
        RequestFailure failure;
        RunToCompletion(context, ReadHeadAndBody(source, input, request, settings, failure));
        EXPECT_EQ(failure.kind, FailureKind::Socket);
        // The code must survive unchanged even where the text wraps its message in a longer
        // sentence, as it does inside a chunk-size line.
        EXPECT_EQ(failure.socketError, reset);
        EXPECT_EQ(failure.text, c.text);
    }
}

} // namespace
} // namespace portico::engine
