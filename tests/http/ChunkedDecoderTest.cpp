#include "http/ChunkedDecoder.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace portico::http {
namespace {

// Everything a decoding produced, as plain strings, so runs can be compared.
struct Outcome {
    FailureKind kind = FailureKind::None;
    std::string text;
    std::string body;     // only when decoding succeeded
    std::string trailers; // the headers the trailer section added
    std::int64_t contentLength = kChunkedBody;
    std::string leftover; // fed or not, what decoding did not consume

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "kind " << static_cast<int>(outcome.kind) << " text "
         << testing::PrintToString(outcome.text) << " body " << testing::PrintToString(outcome.body)
         << " trailers " << outcome.trailers << " length " << outcome.contentLength << " leftover "
         << testing::PrintToString(outcome.leftover);
}

struct Decoding {
    std::int64_t maxBodyBytes = 4194304;
    // Chunk data is received straight into the room the decoder offers, as the reader does,
    // instead of being fed.
    bool intoRoom = false;

    // Feeds `input` in pieces of `piece` bytes, each time with what is left unconsumed before
    // it, in a block of exactly that size, so any read past the bytes given is a sanitizer
    // error. When the input runs out undecided, the stream ends.
    Outcome Decode(const std::string& input, std::size_t piece) const {
        HttpRequest request;
        request.contentLength = kChunkedBody;
        ChunkedDecoder decoder(request, maxBodyBytes);
        std::string pending;
        std::size_t next = 0;
        ParseResult step;
        while (step.status == ParseStatus::Partial && next < input.size()) {
            const std::span<char> room = decoder.DataRoom();
            if (intoRoom && !room.empty()) {
                // Inside a chunk the decoder has taken everything fed.
                EXPECT_EQ(pending, "");
                const std::size_t count = std::min({room.size(), piece, input.size() - next});
                std::memcpy(room.data(), input.data() + next, count);
                next += count;
                decoder.DataArrived(count);
                continue;
            }
            pending += input.substr(next, piece);
            next = std::min(input.size(), next + piece);
            auto block = std::make_unique<char[]>(pending.size());
            std::memcpy(block.get(), pending.data(), pending.size());
            step = decoder.Feed({block.get(), pending.size()});
            EXPECT_LE(step.consumed, pending.size());
            // The block stands for the reader's buffer, so what the decoder wrote into it stays.
            pending.assign(block.get() + step.consumed, pending.size() - step.consumed);
        }
        Outcome outcome;
        RequestFailure failure = std::move(step.failure);
        if (step.status == ParseStatus::Partial) {
            failure = decoder.Interrupted({});
        }
        outcome.kind = failure.kind;
        outcome.text = failure.text;
        // A failed decoding's body and trailer lines are left to be dropped; the lines may view
        // bytes that are gone.
        if (!failure.Failed()) {
            outcome.body = request.body;
            for (const auto& field : request.headers) {
                outcome.trailers +=
                    "[" + std::string(field.name) + ": " + std::string(field.value) + "]";
            }
        }
        outcome.contentLength = request.contentLength;
        outcome.leftover = pending + input.substr(next);
        return outcome;
    }
};

// Fed whole, and in pieces of every size, fed or received in place: the same outcome each time.
void ExpectSameInEveryPiece(Decoding decoding, const std::string& input, const Outcome& expected) {
    for (const bool intoRoom : {false, true}) {
        decoding.intoRoom = intoRoom;
        for (std::size_t piece = 1; piece <= std::max<std::size_t>(input.size(), 1); ++piece) {
            SCOPED_TRACE("pieces of " + std::to_string(piece) + (intoRoom ? ", in place" : ""));
            ASSERT_EQ(decoding.Decode(input, piece), expected);
        }
    }
}

TEST(ChunkedDecoderTest, DecodesTheSameInPiecesOfEverySize) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string body;
        std::string trailers;
        std::int64_t contentLength;
        std::string leftover;
    };
    const Case cases[] = {
        {"chunks, extensions, either hex case",
         "5\r\nhello\r\n6;ext=\"a\"\r\n world\r\na\r\n0123456789\r\nB \r\nABCDEFGHIJK\r\n"
         "000\r\n\r\n",
         "hello world0123456789ABCDEFGHIJK", "", kChunkedBody, ""},
        {"fifteen hex digits", "000000000000005\r\nhello\r\n0\r\n\r\n", "hello", "", kChunkedBody,
         ""},
        {"an empty body has length 0", "0\r\n\r\n", "", "", 0, ""},
        {"trailer lines join the headers; the next request is left",
         "1\r\nx\r\n0\r\nx-sum: 42\r\nX-Fold: a\r\n b\r\n\r\nGET / HTTP/1.1\r\n\r\n", "x",
         "[X-Sum: 42][X-Fold: a b]", kChunkedBody, "GET / HTTP/1.1\r\n\r\n"},
        {"the stream ending in the trailer keeps the body", "1\r\nx\r\n0\r\nX-A: 1\r\n", "x", "",
         kChunkedBody, "X-A: 1\r\n"},
        {"the stream ending right after the last chunk", "0\r\n", "", "", 0, ""},
    };
    const Decoding decoding;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome expected{FailureKind::None, "",        c.body, c.trailers,
                               c.contentLength,   c.leftover};
        ASSERT_EQ(decoding.Decode(c.input, c.input.size()), expected);
        ExpectSameInEveryPiece(decoding, c.input, expected);
    }
}

TEST(ChunkedDecoderTest, EveryFailureHasItsExactTextInPiecesOfEverySize) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string text;
    };
    const Case cases[] = {
        {"no hex digit", "x\r\n", "empty hex number"},
        {"a coding other than chunked", "hello", "empty hex number"},
        {"sixteen hex digits", "0000000000000001\r\nx\r\n0\r\n\r\n", "too large hex number"},
        {"chunk data not followed by CR LF", "5\r\nhelloXY0\r\n\r\n",
         "cannot find crlf at the end of chunk"},
        {"chunk data followed by CR and another byte", "5\r\nhello\rX",
         "cannot find crlf at the end of chunk"},
        {"another byte after the size's CR", "5\rx",
         R"(unexpected char 'x' at the end of chunk size. Expected '\n')"},
        {"a second CR after the size's CR", "5\r\r\n",
         R"(unexpected char '\r' at the end of chunk size. Expected '\n')"},
        {"a bad trailer name", "0\r\nBad Key: x\r\n\r\n",
         R"(error when reading request headers: invalid trailer key "Bad key". Buffer size=14, contents: "Bad key: x\r\n\r\n")"},
        {"a forbidden trailer line", "0\r\nX-Ok: 1\r\nhost: x\r\n\r\n",
         R"(error when reading request headers: forbidden trailer key "Host". Buffer size=20, contents: "X-Ok: 1\r\nHost: x\r\n\r\n")"},
        {"the stream ends before a chunk size", "", "unexpected EOF"},
        {"the stream ends after the size digits", "5",
         "cannot read '\r' char at the end of chunk size: EOF"},
        {"the stream ends inside an extension", "5;name=value",
         "cannot read '\r' char at the end of chunk size: EOF"},
        {"the stream ends after the size's CR", "5\r",
         R"(cannot read '\n' char at the end of chunk size: EOF)"},
        {"the stream ends inside a chunk", "5\r\nhel", "unexpected EOF"},
        {"the stream ends before the chunk's CR LF", "5\r\nhello", "unexpected EOF"},
        {"the stream ends before the chunk's LF", "5\r\nhello\r", "unexpected EOF"},
        {"the stream ends before the next size", "5\r\nhello\r\n", "unexpected EOF"},
    };
    const Decoding decoding;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the decoding stopped (what it left unconsumed) is not spelled out here, only
        // held the same in every piece.
        const Outcome whole = decoding.Decode(c.input, std::max<std::size_t>(c.input.size(), 1));
        ASSERT_EQ(whole.kind, FailureKind::Malformed);
        ASSERT_EQ(whole.text, c.text);
        ExpectSameInEveryPiece(decoding, c.input, whole);
    }
}

TEST(ChunkedDecoderTest, ChunksPastTheLimitAreRefusedAtTheirSize) {
    Decoding decoding;
    decoding.maxBodyBytes = 10;
    const Outcome exactly{FailureKind::None, "", "abcdefghij", "", kChunkedBody, ""};
    ExpectSameInEveryPiece(decoding, "6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n", exactly);

    // Refused at the size line, before any of the chunk's data is taken.
    const std::string upToSize = "6\r\nabcdef\r\n5\r\n";
    const Outcome refused = decoding.Decode(upToSize + "vwxyz\r\n0\r\n\r\n", 1);
    EXPECT_EQ(refused.kind, FailureKind::BodyTooLarge);
    EXPECT_EQ(refused.leftover, "vwxyz\r\n0\r\n\r\n");
    ExpectSameInEveryPiece(decoding, upToSize + "vwxyz\r\n0\r\n\r\n", refused);
    decoding.maxBodyBytes = 0;
    EXPECT_EQ(decoding.Decode("1\r\nx\r\n0\r\n\r\n", 100).kind, FailureKind::BodyTooLarge);
}

TEST(ChunkedDecoderTest, ReadFailuresSayWhatWasLookedFor) {
    const std::error_code reset = make_error_code(asio::error::connection_reset);
    struct ReadCase {
        std::string_view name;
        std::string input;
        std::string text;
    };
    const ReadCase cases[] = {
        {"before a chunk size", "", reset.message()},
        {"inside a chunk-size line", "5",
         "cannot read '\r' char at the end of chunk size: " + reset.message()},
        {"inside an extension", "5;x",
         "cannot read '\r' char at the end of chunk size: " + reset.message()},
        {"after the chunk size's CR", "5\r",
         "cannot read '\\n' char at the end of chunk size: " + reset.message()},
        {"inside a chunk", "5\r\nab", reset.message()},
        {"before the chunk's LF", "5\r\nhello\r", reset.message()},
        {"inside the trailer", "0\r\nX-A", reset.message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        ChunkedDecoder decoder(request, 100);
        std::string bytes = c.input;
        ASSERT_EQ(decoder.Feed(bytes).status, ParseStatus::Partial);
        const RequestFailure failure = decoder.Interrupted(reset);
        EXPECT_EQ(failure.kind, FailureKind::Socket);
        EXPECT_EQ(failure.socketError, reset);
        EXPECT_EQ(failure.text, c.text);
    }
}

} // namespace
} // namespace portico::http
