/*
 * Checks the exact bytes an HttpResponse turns into, and when they leave the output buffer.
 * Serialize() runs the writer's coroutine to its end against a RecordingSink, which keeps flushed
 * bytes, file transmissions and what is still buffered apart, so tests can check both the content
 * and the number of writes. MemoryStream stands in for a file body and counts reads and closes.
 * SerializeIntoBuffer() is the second way out, without a sink: it either writes the whole answer
 * behind what the buffer holds or leaves the buffer alone.
 */
#include "http/ResponseWriter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace portico::http {
namespace {

// The writer is given the date as text, so the expected heads can be compared byte for byte.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Records what reached the "socket": every flush and every file transmission, in order.
class RecordingSink final : public ResponseSink {
  public:
    // With the limit left at 0 the tests expect the buffer to keep its capacity and to be flushed
    // when full. A larger limit lets it grow first.
    explicit RecordingSink(std::size_t capacity = 4096, std::size_t limit = 0)
        : output_(capacity, limit) {}

    OutputBuffer& Output() override {
        return output_;
    }
    // The same string is handed out on each call, so it lives on from one answer to the next on
    // this sink.
    std::string& HeadScratch() override {
        return head_;
    }
    platform::Task<std::error_code> FlushOutput() override {
        // The bytes have to be copied out before Clear() empties the buffer.
        const auto bytes = output_.Bytes();
        wire.append(bytes.data(), bytes.size());
        output_.Clear();
        ++flushes;
        co_return std::error_code{};
    }
    platform::Task<std::error_code> TransmitFile(const platform::File& file,
                                                 std::int64_t count) override {
        // What the buffer holds goes first, in the same transmission as the file.
        const auto buffered = output_.Bytes();
        sentWithFile.assign(buffered.data(), buffered.size());
        wire.append(sentWithFile);
        output_.Clear();
        std::string content(static_cast<std::size_t>(count), '\0');
        const auto read = file.ReadAt(0, content);
        // A short read fails the transmission. By then the head is already in wire, but the file's
        // bytes are not and the transmission is not counted.
        if (!read || *read != content.size()) {
            co_return std::make_error_code(std::errc::io_error);
        }
        wire.append(content);
        ++transmissions;
        co_return std::error_code{};
    }

    // What a client would have received had the buffer been flushed at the end.
    std::string All() const {
        // What was sent comes first, then what still waits in the buffer, which is the order in
        // which a client would see it.
        const auto bytes = output_.Bytes();
        return wire + std::string(bytes.data(), bytes.size());
    }

    std::string wire;
    // Counts FlushOutput() only. TransmitFile() empties the buffer as well without adding to this,
    // which is why an answer sent with its file shows 0 flushes.
    int flushes = 0;
    int transmissions = 0;
    std::string sentWithFile; // the buffered bytes handed over with the last file

  private:
    OutputBuffer output_;
    std::string head_;
};

// A body stream over bytes in memory, optionally naming a file for direct transmission.
class MemoryStream final : public BodyStream {
  public:
    // Both counters belong to the test and must outlive the stream. The response takes ownership
    // of the stream, so the test can read the results only through them. The file is borrowed and
    // is not closed here.
    MemoryStream(std::string content, int& closes, const platform::File* source = nullptr,
                 int* reads = nullptr)
        : content_(std::move(content)), closes_(closes), source_(source), reads_(reads) {}

    platform::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> into) override {
        if (reads_ != nullptr) {
            // Reads that return 0 bytes count too, so an extra read just to find the end would be
            // noticed.
            ++*reads_;
        }
        // An offset past the end is pulled back to the end, since std::string::copy throws when
        // the start lies beyond the size. The copy then gives 0 bytes, which is how the stream
        // reports its end. With 5000 bytes, a read of 4096 at offset 4096 gives the last 904.
        const auto start = std::min(static_cast<std::size_t>(offset), content_.size());
        return content_.copy(into.data(), into.size(), start);
    }
    // Null means there is no file to send from, and the content has to come through ReadAt().
    const platform::File* TransmitSource() const override {
        return source_;
    }
    void Close() override {
        // Counting, rather than setting a flag, lets the tests catch a second Close() as well as a
        // missing one.
        ++closes_;
    }

  private:
    std::string content_;
    int& closes_;
    const platform::File* source_;
    int* reads_;
};

// Runs the coroutine on an io_context of its own and returns once there is no work left, so
// response, settings and sink need to live only as long as the call. A default error code means
// success, hence the ASSERT_FALSE around the calls.
std::error_code Serialize(HttpResponse& response, RecordingSink& sink,
                          const ServiceSettings& settings = {}) {
    asio::io_context context;
    // Stays in place if the completion handler is never called, so a coroutine that gets stuck
    // counts as a failure.
    std::error_code result = std::make_error_code(std::errc::interrupted);
    asio::co_spawn(context, SerializeResponse(response, settings, kDate, sink),
                   [&](std::exception_ptr, std::error_code error) { result = error; });
    context.run();
    return result;
}

// Gives bytes that depend only on their index, so a shorter pattern is a prefix of a longer one.
// The letters step by 7 (a, h, o, v, c) and shift by one more every 251 bytes. Without that shift
// the text would repeat every 26 bytes, and a piece lost or written twice could go unnoticed.
// Index 0 gives a, and index 4096 gives (28672 + 16) % 26 = 10, which is k.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

TEST(ResponseWriterTest, WritesHeadAndBodyInTheirFixedForm) {
    struct Case {
        const char* name;
        // A function rather than a ready response, because each row is applied to two fresh ones,
        // one for each way of writing.
        std::function<void(HttpResponse&)> fill;
        std::string expected;
    };
    const std::string date = "Date: " + std::string(kDate) + "\r\n";
    const Case cases[] = {
        {"missing file: plain-text 404",
         [](HttpResponse& r) {
             r.SetStatus(404);
             r.SetContentType("text/plain; charset=utf-8");
             r.SetBody("Cannot GET /x");
         },
         "HTTP/1.1 404 Not Found\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\nCannot GET /x"},
        {"status never set, empty body: 200, length 0, no type", [](HttpResponse&) {},
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n"},
        {"status below 1 is 200",
         [](HttpResponse& r) {
             // With a body and no type set, the writer adds the default type. The row before has
             // an empty body and gets none.
             r.SetStatus(-7);
             r.SetBody("ok");
         },
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok"},
        {"suppressed default type",
         [](HttpResponse& r) {
             r.SetSuppressDefaultType();
             r.SetBody("ok");
         },
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 2\r\n\r\nok"},
        {"full head order",
         [](HttpResponse& r) {
             // Set in a jumbled order on purpose. Server goes before Date, and type, encoding and
             // length follow in that order whatever the handler did first. The names come out in
             // canonical case, so x-custom-HEADER is written as X-Custom-Header.
             r.SetHeader("last-modified", "Tue, 01 Feb 2022 10:00:00 GMT");
             r.SetHeader("x-custom-HEADER", "1");
             r.SetHeader("Connection", "close");
             r.SetHeader("content-encoding", "gzip");
             r.SetHeader("server", "edge");
             r.SetContentType("text/css");
             r.SetBody("abc");
         },
         "HTTP/1.1 200 OK\r\nServer: edge\r\n" + date +
             "Content-Type: text/css\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n"
             "Last-Modified: Tue, 01 Feb 2022 10:00:00 GMT\r\nX-Custom-Header: 1\r\n"
             "Connection: close\r\n\r\nabc"},
        {"date and transfer-encoding from a handler are not written",
         [](HttpResponse& r) {
             // Both belong to the writer: the date stays the one passed in, and the body goes out
             // with a Content-Length instead of in chunks.
             r.SetHeader("date", "yesterday");
             r.SetHeader("Transfer-Encoding", "chunked");
             r.SetBody("x");
         },
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n\r\nx"},
        {"keep-alive header after the handler's",
         [](HttpResponse& r) {
             r.SetHeader("X-A", "1");
             r.SetHeader("Connection", "keep-alive");
         },
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Length: 0\r\nX-A: 1\r\nConnection: keep-alive\r\n\r\n"},
        {"HEAD of a file: withheld empty body keeps the set length",
         [](HttpResponse& r) {
             r.SetContentType("text/html; charset=utf-8");
             // With no body to measure, the length set by the handler is all the writer has, so it
             // is kept. The row further down that sets 99 beside a real body gets the body's
             // length, 4.
             r.SetContentLength(1234);
             r.SetSkipBody();
         },
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/html; charset=utf-8\r\nContent-Length: 1234\r\n\r\n"},
        {"HEAD of a 404: withheld byte body announces its length",
         [](HttpResponse& r) {
             r.SetStatus(404);
             r.SetContentType("text/plain; charset=utf-8");
             // The 14 bytes are measured and announced although none of them is sent.
             r.SetBody("Cannot HEAD /x");
             r.SetSkipBody();
         },
         "HTTP/1.1 404 Not Found\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n"},
        {"304: no type, no length, no body",
         [](HttpResponse& r) {
             // The status rules here, not the body: type and length are dropped even though a body
             // was set, while the Connection header still goes out.
             r.SetStatus(304);
             r.SetBody("ignored");
             r.SetConnectionClose();
         },
         "HTTP/1.1 304 Not Modified\r\n" + date + "Connection: close\r\n\r\n"},
        {"204 withholds its body",
         [](HttpResponse& r) {
             r.SetStatus(204);
             r.SetBody("ignored");
         },
         "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
        {"1xx withholds its body",
         [](HttpResponse& r) {
             r.SetStatus(103);
             // Headers from the handler are still written for a status that has no body.
             r.SetHeader("Link", "</a.css>");
         },
         "HTTP/1.1 103 Early Hints\r\n" + date + "Link: </a.css>\r\n\r\n"},
        {"a set length is replaced by the sent body's",
         [](HttpResponse& r) {
             r.SetHeader("Content-Length", "99");
             r.SetBody("four");
         },
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nfour"},
        {"unknown status code", [](HttpResponse& r) { r.SetStatus(306); },
         "HTTP/1.1 306 Unknown Status Code\r\n" + date + "Content-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        c.fill(response);
        RecordingSink sink;
        ASSERT_FALSE(Serialize(response, sink));
        EXPECT_EQ(sink.All(), c.expected);
        EXPECT_EQ(sink.flushes, 0) << "nothing is flushed while the buffer has room";

        // The same answer written straight into a connection's buffer, behind an earlier one.
        HttpResponse direct;
        // Filled anew, since the first response has already been through the writer.
        c.fill(direct);
        // 64 bytes are too few for any row: even the shortest answer, the 204 with its 64 bytes,
        // does not fit behind the 7 already held. The buffer has to grow and keep them.
        OutputBuffer output(64, kLargestOutputBuffer);
        output.Put("earlier");
        ASSERT_TRUE(SerializeIntoBuffer(direct, {}, kDate, output));
        EXPECT_EQ(std::string(output.Bytes().data(), output.Bytes().size()),
                  "earlier" + c.expected);
    }
}

TEST(ResponseWriterTest, AnswersThatCannotBeWrittenStraightIntoTheBufferLeaveItUntouched) {
    // A stream body, and a byte body beyond the buffer's limit: both are left to the writer
    // that can flush, and the buffer keeps exactly what it held.
    int closes = 0;
    HttpResponse streamed;
    // Seven bytes would fit easily, so it is the stream itself that gets refused, not its size.
    streamed.SetBodyStream(std::make_unique<MemoryStream>("content", closes), 7);
    HttpResponse oversized;
    oversized.SetBody(Pattern(5000));
    for (HttpResponse* response : {&streamed, &oversized}) {
        // The buffer may grow from 1024 to 4096 bytes, which is still too little for the 5000-byte
        // body. The refusal has to come before the head is written, or part of an answer would be
        // left behind "earlier".
        OutputBuffer output(1024, 4096);
        output.Put("earlier");
        EXPECT_FALSE(SerializeIntoBuffer(*response, {}, kDate, output));
        EXPECT_EQ(std::string(output.Bytes().data(), output.Bytes().size()), "earlier");
    }
    EXPECT_EQ(closes, 0) << "the stream is still the writer's to send and close";
}

TEST(ResponseWriterTest, SettingsSwitchOffDateAndDefaultType) {
    ServiceSettings settings;
    settings.sendDateHeader = false;
    settings.sendDefaultContentType = false;
    HttpResponse response;
    // Switching the date off does not let the handler's own Date through.
    response.SetHeader("Date", "kept out");
    response.SetBody("hi");
    RecordingSink sink;
    ASSERT_FALSE(Serialize(response, sink, settings));
    EXPECT_EQ(sink.All(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

TEST(ResponseWriterTest, ReasonPhrases) {
    // 306 and 425 lie among the known codes but have no phrase, while 99 and 512 lie just outside
    // the lowest and highest ones listed here. They all get the same fallback text.
    const std::pair<int, std::string_view> rows[] = {
        {100, "Continue"},
        {226, "IM Used"},
        {404, "Not Found"},
        {413, "Request Entity Too Large"},
        {418, "I'm a teapot"},
        {431, "Request Header Fields Too Large"},
        {511, "Network Authentication Required"},
        {306, "Unknown Status Code"},
        {425, "Unknown Status Code"},
        {99, "Unknown Status Code"},
        {512, "Unknown Status Code"},
        {999, "Unknown Status Code"},
    };
    for (const auto& [status, phrase] : rows) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ReasonPhrase(status), phrase);
    }
}

TEST(ResponseWriterTest, BodiesLargerThanTheBufferFlushAsItFills) {
    const std::string body = Pattern(10000);
    HttpResponse response;
    response.SetBody(body);
    RecordingSink sink(4096);
    ASSERT_FALSE(Serialize(response, sink));
    const std::string head = "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: 10000\r\n\r\n";
    EXPECT_EQ(sink.All(), head + body);
    // The division counts full buffers only. Head and body make 120 + 10000 bytes, so two flushes
    // of 4096 leave 1928 in the buffer, and All() adds those.
    EXPECT_EQ(sink.flushes, static_cast<int>((head.size() + body.size()) / 4096));

    // A head that alone is larger than the buffer goes out in pieces too, in order.
    HttpResponse longHead;
    longHead.SetHeader("X-Long", Pattern(5000));
    longHead.SetBody("body");
    RecordingSink small(4096);
    ASSERT_FALSE(Serialize(longHead, small));
    EXPECT_EQ(small.All(), "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 4\r\nX-Long: " +
                               Pattern(5000) + "\r\n\r\nbody");
    // Head and body come to 5130 bytes: one full buffer is flushed and 1034 bytes stay behind.
    EXPECT_EQ(small.flushes, 1);
}

TEST(ResponseWriterTest, AGrowableBufferKeepsABurstOfAnswersForOneWrite) {
    // Sixteen pipelined answers of a 1 KB file, then one whose 6000 bytes would not fit the
    // starting size beside its head: every file is read in one piece and nothing is flushed.
    RecordingSink sink(4096, kLargestOutputBuffer);
    std::string expected;
    for (const std::size_t size : {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
                                   1024, 1024, 1024, 1024, 1024, 6000}) {
        // The bytes expected so far tell which of the equal-sized answers failed.
        SCOPED_TRACE(expected.size());
        int closes = 0;
        int reads = 0;
        const std::string content = Pattern(size);
        HttpResponse response;
        response.SetContentType("text/html");
        response.SetBodyStream(std::make_unique<MemoryStream>(content, closes, nullptr, &reads),
                               static_cast<std::int64_t>(size));
        ASSERT_FALSE(Serialize(response, sink));
        // One read shows that room for the whole file was made before reading, instead of filling
        // up what space was left and reading again.
        EXPECT_EQ(reads, 1);
        expected += "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
                    "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(size) +
                    "\r\n\r\n" + content;
    }
    // The 17 answers make 24135 bytes with their heads, well below the limit.
    EXPECT_EQ(sink.flushes, 0);
    EXPECT_EQ(sink.All(), expected);

    // Past its limit the buffer flushes as it fills, and the bytes still arrive whole.
    const std::string big = Pattern(3 * kLargestOutputBuffer);
    HttpResponse response;
    response.SetBody(big);
    ASSERT_FALSE(Serialize(response, sink));
    // 24135 bytes are still waiting when this answer starts. With its head of 121 bytes and the
    // body of three times the limit, that fills the buffer three times and leaves some over.
    EXPECT_GE(sink.flushes, 3);
    EXPECT_EQ(sink.All().substr(0, expected.size()), expected);
    // The literal serves only for its length. Its Date is left empty, so the date's size is added
    // separately, and 196608 is three times the limit.
    EXPECT_EQ(sink.All().size(), expected.size() + big.size() +
                                     std::string_view("HTTP/1.1 200 OK\r\nDate: \r\nContent-Type: "
                                                      "text/plain; charset=utf-8\r\nContent-"
                                                      "Length: 196608\r\n\r\n")
                                         .size() +
                                     kDate.size());
    EXPECT_EQ(sink.All().substr(sink.All().size() - big.size()), big);
}

TEST(ResponseWriterTest, OutputBufferGrowsToItsLimitAndShrinksBack) {
    OutputBuffer output(4096, 16384);
    ASSERT_EQ(output.Put(Pattern(3000)), 3000u);
    // 4096 - 3000 leaves exactly 1096, so a request for just the free space must succeed without
    // growing.
    EXPECT_TRUE(output.MakeRoom(1096)) << "fits already";
    EXPECT_EQ(output.FreeSpace().size(), 1096u);
    EXPECT_TRUE(output.MakeRoom(9000));
    EXPECT_GE(output.FreeSpace().size(), 9000u);
    EXPECT_EQ(std::string(output.Bytes().data(), output.Bytes().size()), Pattern(3000))
        << "growing keeps what was buffered";
    // The limit covers what is already held too: 16384 - 3000 = 13384 is the most that can be
    // asked for. A refusal must leave the buffer usable, as the next call shows.
    EXPECT_FALSE(output.MakeRoom(16384 - 3000 + 1)) << "beyond the limit";
    EXPECT_TRUE(output.MakeRoom(16384 - 3000));
    EXPECT_EQ(output.FreeSpace().size(), 16384u - 3000u);
    // The 3000 bytes are still held here and are gone afterwards. Shrinking drops the content, so
    // anything still to be sent has to leave the buffer first.
    output.Shrink();
    EXPECT_TRUE(output.Empty());
    EXPECT_EQ(output.FreeSpace().size(), 4096u);

    OutputBuffer fixed(4096);
    EXPECT_FALSE(fixed.MakeRoom(4097)) << "without a limit the configured size is the limit";
}

TEST(ResponseWriterTest, StreamBodiesAreCopiedForTheirDeclaredLengthAndClosed) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("portico-writer-test-" + std::to_string(std::random_device{}()) + ".bin"))
            .string();
    const std::string fileContent = Pattern(20000);
    // The unnamed stream closes at the end of this statement, so the whole content is written
    // before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << fileContent;
    platform::Result<platform::File> file = platform::File::Open(path);
    ASSERT_TRUE(file);

    struct Case {
        const char* name;
        std::size_t declared;
        bool withFile;
        bool skipBody;
        bool transmitted;
    };
    // Sending from the file takes both a file and a body above 8192 bytes. The rows drop one
    // condition at a time: 8192 bytes with a file, then 20000 bytes without one. A withheld stream
    // still announces its length.
    const Case cases[] = {
        {"small stream through the buffer", 5000, false, false, false},
        {"exactly 8192 bytes still through the buffer", 8192, true, false, false},
        {"large stream sent from its file together with the head", 20000, true, false, true},
        {"large stream without a file, read in pieces", 20000, false, false, false},
        {"withheld stream: head only", 20000, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int closes = 0;
        HttpResponse response;
        response.SetContentType("application/octet-stream");
        // The stream holds just the declared bytes, which are also the first bytes of the file, so
        // the expected body is the same whichever way it is sent.
        response.SetBodyStream(std::make_unique<MemoryStream>(fileContent.substr(0, c.declared),
                                                              closes,
                                                              c.withFile ? &*file : nullptr),
                               static_cast<std::int64_t>(c.declared));
        if (c.skipBody) {
            response.SetSkipBody();
        }
        RecordingSink sink;
        ASSERT_FALSE(Serialize(response, sink));
        const std::string head = "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
                                 "\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: " +
                                 std::to_string(c.declared) + "\r\n\r\n";
        const std::string body = c.skipBody ? "" : fileContent.substr(0, c.declared);
        EXPECT_EQ(sink.All(), head + body);
        EXPECT_EQ(sink.transmissions, c.transmitted ? 1 : 0);
        if (c.transmitted) {
            EXPECT_EQ(sink.sentWithFile, head) << "the head travels with the file's bytes";
            EXPECT_EQ(sink.flushes, 0);
        }
        // Holds for the withheld stream too, which must be closed although it is not sent.
        // Afterwards the response no longer has a stream, so nothing can close it a second time.
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(response.Stream(), nullptr);
    }
    // Closed before it is removed, as some systems do not delete a file that is still open.
    file->Close();
    std::remove(path.c_str());
}

TEST(ResponseWriterTest, StreamEndingEarlyFailsTheAnswer) {
    // The first size fits into the 4096-byte buffer, the second needs several rounds of filling
    // and flushing, so the early end is met in both situations.
    for (const std::size_t declared : {std::size_t{3000}, std::size_t{30000}}) {
        SCOPED_TRACE(declared);
        int closes = 0;
        HttpResponse response;
        // One byte short of the declared length. The head promises the full number, so the client
        // would wait for a byte that never comes unless the writer reports an error.
        response.SetBodyStream(std::make_unique<MemoryStream>(Pattern(declared - 1), closes),
                               static_cast<std::int64_t>(declared));
        RecordingSink sink;
        EXPECT_TRUE(Serialize(response, sink));
        EXPECT_EQ(closes, 1) << "the stream is closed on failure too";
    }
}

} // namespace
} // namespace portico::http
