// Files edited while the program holds them open, as a user does between two reloads: the
// answer carries only bytes the file holds, and an answer the file can no longer complete ends
// with the connection, so the client can always tell it is short.
#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

constexpr std::uint16_t kPort = 5500;
// Stream bodies up to this size are copied into the connection's output buffer behind their
// head: a shortened one is dropped with everything buffered before it.
constexpr std::size_t kBufferedBody = 8192;

const std::string kSentinel = "still serving\n";

enum class Change { ShortenTo10, ShortenByOne, Empty, Grow, RewriteSameSize, RenameOver, Delete };
// PipelinedGet asks for the file behind another request, PipelinedAhead before one.
enum class Ask { Get, PipelinedGet, PipelinedAhead, GetThenClose, Head };

std::string ChangeName(Change change) {
    switch (change) {
    case Change::ShortenTo10:
        return "to10";
    case Change::ShortenByOne:
        return "lessOne";
    case Change::Empty:
        return "empty";
    case Change::Grow:
        return "grown";
    case Change::RewriteSameSize:
        return "rewritten";
    case Change::RenameOver:
        return "renamedOver";
    case Change::Delete:
        return "deleted";
    }
    return "?";
}

std::string AskName(Ask ask) {
    switch (ask) {
    case Ask::Get:
        return "get";
    case Ask::PipelinedGet:
        return "pipelined";
    case Ask::PipelinedAhead:
        return "ahead";
    case Ask::GetThenClose:
        return "close";
    case Ask::Head:
        return "head";
    }
    return "?";
}

bool Shortens(Change change) {
    return change == Change::ShortenTo10 || change == Change::ShortenByOne ||
           change == Change::Empty;
}

std::string RandomBytes(std::size_t count, unsigned variant) {
    std::mt19937 generator(variant);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

// Opens with truncation and writes, as editors save in place.
void WriteInPlace(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out.good()) << path;
}

// The content the file holds after the change; the original when the change leaves the
// program's open handle on the old file.
std::string Apply(Change change, const std::filesystem::path& path, const std::string& original,
                  unsigned variant) {
    const std::size_t size = original.size();
    std::string now;
    switch (change) {
    case Change::ShortenTo10:
        now = RandomBytes(std::min<std::size_t>(10, size - 1), variant);
        break;
    case Change::ShortenByOne:
        now = RandomBytes(size - 1, variant);
        break;
    case Change::Empty:
        break;
    case Change::Grow:
        now = RandomBytes(size + 1000, variant);
        break;
    case Change::RewriteSameSize:
        now = RandomBytes(size, variant);
        break;
    case Change::RenameOver: {
        const auto replacement = path.parent_path() / (path.filename().string() + ".new");
        WriteInPlace(replacement, RandomBytes(size / 2, variant));
        std::filesystem::rename(replacement, path);
        return original;
    }
    case Change::Delete:
        std::filesystem::remove(path);
        return original;
    }
    WriteInPlace(path, now);
    return now;
}

// Every file is given this modification time when the test writes it, so the Last-Modified of
// its first answers is known; an edit then moves it on, as an editor's save does.
constexpr std::chrono::sys_seconds kWritten{
    std::chrono::sys_days{std::chrono::December / 15 / 2026} + std::chrono::hours(5) +
    std::chrono::minutes(51) + std::chrono::seconds(12)};

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    WriteInPlace(path, bytes);
    SetModified(path, kWritten);
}

// The head of a file's answer as the program first serves it, Date masked; `close` when the
// request asked to close.
std::string FileHead(const std::string& type, std::size_t size, bool close = false) {
    std::string head = MaskedAnswer("200 OK", {{"Content-Type", type},
                                               {"Content-Length", std::to_string(size)},
                                               {"Last-Modified", "Tue, 15 Dec 2026 05:51:12 GMT"}});
    if (close) {
        // The answer to a request that asks to close says so last in its head.
        head.insert(head.size() - 2, "Connection: close\r\n");
    }
    return head;
}

const std::string kSentinelAnswer =
    FileHead("text/plain; charset=utf-8", kSentinel.size()) + kSentinel;

std::string GetText(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n";
}

class EditedFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(site_.Path() / "sentinel.txt", kSentinel);
        program_.emplace(ProgramOptions{site_.Path(), opener_.Folder(), {}});
        ASSERT_TRUE(program_->WaitForBanner()) << program_->Output() << program_->Errors();
    }

    // A whole answer from a connection of its own, checked to be these bytes, Date masked. The
    // connection then answers one more request, which it starts only once it is done with the
    // first: the file's reader is closed and a large file's handle kept for the next reader.
    // Without that, the last bytes can reach the client before the program has put the handle
    // back (under Wine the write's completion comes late), and the request after an edit would
    // open the file anew instead of reading through the kept handle.
    void Fetch(const std::string& target, const std::string& expected) {
        RawClient client(kPort, std::chrono::seconds(5));
        client.Send(GetText(target));
        const std::string answer = MaskDate(client.ReadAnswerBytes());
        EXPECT_TRUE(answer == expected) << target << ": the answer differs";
        client.Send(GetText("/sentinel.txt"));
        EXPECT_EQ(MaskDate(client.ReadAnswerBytes()), kSentinelAnswer)
            << target << ": the connection did not go on";
    }

    TemporaryFolder site_;
    FakeBrowserOpener opener_;
    std::optional<PorticoProcess> program_;
};

// A large file cut short while its answer is on the way: the answer ends, with the
// connection, after exactly the bytes the file still holds.
TEST_F(EditedFilesTest, AFileCutWhileItIsSentEndsTheAnswerAfterTheBytesItHolds) {
    constexpr std::size_t kSize = 24 * 1024 * 1024;
    constexpr std::size_t kCut = 12 * 1024 * 1024 + 7;
    const std::filesystem::path path = site_.Path() / "cut.bin";
    const std::string original = RandomBytes(kSize, 99);
    WriteFile(path, original);

    RawClient client(kPort, std::chrono::seconds(10));
    // A small receive buffer keeps the program's position in the file close behind the
    // client's, far short of the cut when it is made.
    client.Socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    client.Send(GetText("/cut.bin"));
    std::string received = client.ReadExactly(1'000'000);
    std::filesystem::resize_file(path, kCut);
    received += client.ReadUntilClosed();

    received = MaskDate(std::move(received));
    const std::string head = FileHead("application/octet-stream", kSize);
    ASSERT_TRUE(received.starts_with(head)) << received.substr(0, 300);
    const std::string body = received.substr(head.size());
    EXPECT_EQ(body.size(), kCut);
    EXPECT_TRUE(body == original.substr(0, kCut)) << "the bytes received differ";
}

TEST_F(EditedFilesTest, AnswersCarryOnlyWhatTheFileHoldsAndShortOnesEndTheConnection) {
    // 20,000: the size of a usual script, over the buffered size.
    const std::vector<std::size_t> sizes = {1000,    5000,    20'000,   100'000,
                                            200'000, 300'000, 3'000'000};
    const std::vector<Change> changes = {
        Change::ShortenTo10,     Change::ShortenByOne, Change::Empty, Change::Grow,
        Change::RewriteSameSize, Change::RenameOver,   Change::Delete};
    const std::vector<Ask> asks = {Ask::Get, Ask::PipelinedGet, Ask::PipelinedAhead,
                                   Ask::GetThenClose, Ask::Head};

    // An idle connection from before the edits, to be served after them.
    RawClient bystander(kPort, std::chrono::seconds(5));
    Fetch("/sentinel.txt", kSentinelAnswer);

    struct Shortened {
        std::string target;
        std::string now;
    };
    std::vector<Shortened> shortened;
    unsigned variant = 1;
    for (const std::size_t size : sizes) {
        for (const Change change : changes) {
            for (const Ask ask : asks) {
                const std::string name =
                    std::to_string(size) + "-" + ChangeName(change) + "-" + AskName(ask) + ".bin";
                SCOPED_TRACE(name);
                const std::string target = "/" + name;
                const std::filesystem::path path = site_.Path() / name;
                const std::string original = RandomBytes(size, variant++);
                WriteFile(path, original);
                Fetch(target, FileHead("application/octet-stream", size) + original);
                const std::string head =
                    FileHead("application/octet-stream", size, ask == Ask::GetThenClose);

                const std::string now = Apply(change, path, original, variant++);
                if (Shortens(change)) {
                    shortened.push_back({target, now});
                }
                RawClient client(kPort, std::chrono::seconds(5));
                std::string expected;
                // A transfer that finds the file empty before its first byte has sent nothing
                // of the head it was to carry (Windows), or the head alone (Linux, which hands
                // it over first): the client may get either before the close.
                std::optional<std::string> alsoExpected;
                bool closes = false;
                if (ask == Ask::Head) {
                    client.Send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
                    expected = head;
                } else if (ask == Ask::GetThenClose) {
                    client.Send("GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:5500\r\nConnection: close\r\n\r\n");
                    closes = true;
                    if (Shortens(change)) {
                        expected = size <= kBufferedBody ? "" : head + now;
                        if (size > kBufferedBody && now.empty()) {
                            alsoExpected = "";
                        }
                    } else {
                        expected = head + now.substr(0, size);
                    }
                } else if (ask == Ask::PipelinedAhead) {
                    client.Send(GetText(target) + GetText("/sentinel.txt"));
                    if (Shortens(change)) {
                        // Nothing of the request behind is answered.
                        closes = true;
                        expected = size <= kBufferedBody ? "" : head + now;
                        if (size > kBufferedBody && now.empty()) {
                            alsoExpected = "";
                        }
                    } else {
                        expected = head + now.substr(0, size) + kSentinelAnswer;
                    }
                } else {
                    const std::string earlier = ask == Ask::PipelinedGet ? kSentinelAnswer : "";
                    client.Send((ask == Ask::PipelinedGet ? GetText("/sentinel.txt") : "") +
                                GetText(target));
                    if (Shortens(change)) {
                        closes = true;
                        // A buffered answer goes nowhere; a longer one leaves its head and the
                        // bytes the file still holds before the connection ends.
                        expected = size <= kBufferedBody ? "" : earlier + head + now;
                        if (size > kBufferedBody && now.empty()) {
                            alsoExpected = "";
                        }
                    } else {
                        expected = earlier + head + now.substr(0, size);
                    }
                }

                try {
                    if (closes) {
                        const std::string received = MaskDate(client.ReadUntilClosed());
                        EXPECT_TRUE(received == expected ||
                                    (alsoExpected && received == *alsoExpected))
                            << "the bytes received differ";
                        continue;
                    }
                    const std::string received =
                        MaskDate(client.ReadExactly(UnmaskedSize(expected)));
                    EXPECT_TRUE(received == expected) << "the bytes received differ";
                    client.Send(GetText("/sentinel.txt"));
                    EXPECT_EQ(MaskDate(client.ReadAnswerBytes()), kSentinelAnswer)
                        << "the connection did not go on";
                } catch (const std::exception& stalled) {
                    ADD_FAILURE() << stalled.what();
                }
            }
        }
    }

    bystander.Send(GetText("/sentinel.txt"));
    EXPECT_EQ(MaskDate(bystander.ReadAnswerBytes()), kSentinelAnswer);

    // Once a file's cache period has passed, its new content is served whole. The period is
    // the program's own, so this waits for it, asking again at short intervals.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (const auto& [target, now] : shortened) {
        SCOPED_TRACE(target);
        std::optional<ParsedAnswer> whole;
        while (std::chrono::steady_clock::now() < deadline) {
            RawClient client(kPort, std::chrono::seconds(5));
            client.Send(GetText(target));
            whole = client.ReadAnswer();
            if (whole && whole->Field("Content-Length") == std::to_string(now.size())) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->Field("Content-Length"), std::to_string(now.size()));
        EXPECT_TRUE(whole->body == now) << "the new content differs";
    }
}

} // namespace
} // namespace portico::testing
