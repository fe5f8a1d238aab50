/*
 * Writes a small site into a temporary folder, lets the real program serve it and compares each
 * answer with one built from the same bytes. WriteFile and FileAnswer belong together: the first
 * gives every file the same modification time, the second expects it as Last-Modified. All
 * requests go one after another through a single RawClient, so each answer is read before the next
 * request is sent.
 */
#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

using namespace std::string_literals;

constexpr std::uint16_t kPort = 5500;

// Written with a known modification time, so the answer's Last-Modified is known too.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a failed write shows in good(), and no later write can
    // move the modification time set next. That time, 05:51:12 UTC, is spelled out again in
    // FileAnswer.
    out.close();
    ASSERT_TRUE(out.good()) << path;
    SetModified(path, std::chrono::sys_days{std::chrono::December / 15 / 2026} +
                          std::chrono::hours(5) + std::chrono::minutes(51) +
                          std::chrono::seconds(12));
}

std::string FileAnswer(const std::string& type, const std::string& bytes) {
    return MaskedAnswer("200 OK",
                        {{"Content-Type", type},
                         {"Content-Length", std::to_string(bytes.size())},
                         {"Last-Modified", "Tue, 15 Dec 2026 05:51:12 GMT"}},
                        bytes);
}

std::string RandomBytes(std::size_t count) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. They cover
    // zeros and line feeds as well as text.
    std::mt19937 generator(1234);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

struct FileCase {
    const char* target;
    std::string contentType;
    std::string body;
};

// The real program serving a folder of a few kinds of files.
TEST(StaticFilesTest, ServesFilesWithTheirTypesAndBytes) {
    TemporaryFolder site;
    // This is 5242883 bytes, 3 more than a whole number of mebibytes, so sending in power-of-two
    // blocks of 4 bytes or more leaves a short last one.
    const std::string large = RandomBytes(5 * 1024 * 1024 + 3);
    // The literal is split because "\x00a" would be read as the single character 0x0A. The s
    // suffix keeps all 8 bytes; a plain C string would end at the leading zero.
    const std::string wasm = "\x00"
                             "asm\x01\x00\x00\x00"s;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"index.html", "<!doctype html><p>home</p>"},
        {"app.js", "export const a = 1;"},
        {"style.css", "body { color: red; }"},
        {"data.json", "{\"a\": 1}"},
        {"module.wasm", wasm},
        {"docs/index.html", "<p>docs</p>"},
        {"README", "plain text without an extension"},
        {"large.bin", large},
    };
    for (const auto& [name, bytes] : files) {
        WriteFile(site.Path() / name, bytes);
    }

    FakeBrowserOpener opener;
    PorticoProcess program({site.Path(), opener.Folder(), {}});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    // A folder is answered with its index.html, and /docs gets it directly, without a redirect to
    // /docs/.
    const std::vector<FileCase> cases = {
        {"/", "text/html; charset=utf-8", "<!doctype html><p>home</p>"},
        {"/app.js", "text/javascript; charset=utf-8", "export const a = 1;"},
        {"/style.css", "text/css; charset=utf-8", "body { color: red; }"},
        {"/data.json", "application/json", "{\"a\": 1}"},
        {"/module.wasm", "application/wasm", wasm},
        {"/docs", "text/html; charset=utf-8", "<p>docs</p>"},
        {"/README", "text/plain; charset=utf-8", "plain text without an extension"},
    };
    RawClient client(kPort);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.target);
        client.Send("GET "s + row.target + " HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
        EXPECT_EQ(MaskDate(client.ReadAnswerBytes()), FileAnswer(row.contentType, row.body));
    }

    client.Send("GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    const std::string answer = MaskDate(client.ReadAnswerBytes());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 5 MB answers; the first 300
    // characters are enough to show the head.
    EXPECT_TRUE(answer == FileAnswer("application/octet-stream", large))
        << "the large file's answer differs: " << answer.substr(0, 300);

    client.Send("GET /docs/missing.js HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n");
    EXPECT_EQ(
        MaskDate(client.ReadAnswerBytes()),
        MaskedAnswer("404 Not Found", "text/plain; charset=utf-8", "Cannot GET /docs/missing.js"));
}

} // namespace
} // namespace portico::testing
