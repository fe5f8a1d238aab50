// More files than the program may hold descriptors, fetched twice within one cache period by
// many keep-alive connections, as a crawler walks an unbundled app: every answer must be the
// file's bytes, however the descriptors are shared out between cached files and connections.
// The program runs with its descriptor limit lowered (hard and soft: it raises its soft limit
// to the hard one at start).
#include "support/RawClient.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/PorticoProcess.hpp"

namespace portico::testing {
namespace {

constexpr std::uint16_t kPort = 5500;
constexpr std::size_t kLimit = 256;
// Bodies up to this size are read from the cached record's own handle; a larger file's answer
// takes a second handle of its own.
constexpr std::size_t kLargestBufferedBody = 8192;

const std::string kIdleBody = "idle but served\n";

struct Row {
    const char* name;
    std::size_t files;
    std::size_t largeEvery; // every n-th file is larger than kLargestBufferedBody; 0: none
    std::size_t idleConnections;
    std::size_t connections;
};

const Row kRows[] = {
    {"SmallFiles", 3 * kLimit, 0, 0, 16},
    {"SmallFilesMostDescriptorsHeldByIdleConnections", 3 * kLimit, 0, kLimit * 3 / 4, 8},
    {"LargeFilesAmongSmallOnes", 3 * kLimit, 3, 0, 16},
    {"LargeFilesMostDescriptorsHeldByIdleConnections", 3 * kLimit, 3, kLimit * 3 / 4, 8},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

struct SiteFile {
    std::string target;
    std::string content;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out.good()) << path;
}

// A tree like an app's dependencies: most files a few folders down, sizes from empty to the
// largest buffered body, and every `largeEvery`-th file beyond it.
std::vector<SiteFile> WriteSite(const std::filesystem::path& root, const Row& row) {
    std::mt19937 generator(31);
    std::vector<SiteFile> files;
    for (std::size_t i = 0; i < row.files; ++i) {
        const bool large = row.largeEvery != 0 && i % row.largeEvery == 0;
        const std::size_t size = large ? kLargestBufferedBody + 1 + generator() % 40000
                                       : (i == 1 ? 0 : generator() % (kLargestBufferedBody + 1));
        std::string content(size, '\0');
        for (char& c : content) {
            c = static_cast<char>(generator() & 0xFF);
        }
        const std::string target = "/node_modules/package-" + std::to_string(i % 40) + "/lib/" +
                                   std::to_string(i) + (i % 2 == 0 ? ".js" : ".bin");
        WriteFile(root / target.substr(1), content);
        files.push_back({target, std::move(content)});
    }
    return files;
}

std::string GetText(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5500\r\n\r\n";
}

// Runs the program with the lowered limit. As root it also runs without the capabilities that
// let root open any file, so a file without read permission cannot be opened, as for a user.
std::vector<std::string> Launcher() {
    std::vector<std::string> words = {
        "prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--"};
    if (::geteuid() == 0) {
        for (const char* word : {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                 "--inh-caps=-dac_override,-dac_read_search", "--"}) {
            words.emplace_back(word);
        }
    }
    return words;
}

// One keep-alive connection asking for every `stride`-th file from `first` on, and for the file
// it may not read; what went wrong, if anything.
std::vector<std::string> Crawl(const std::vector<SiteFile>& files, std::size_t first,
                               std::size_t stride) {
    std::vector<std::string> problems;
    try {
        RawClient client(kPort);
        client.Send(GetText("/locked.txt"));
        const auto locked = client.ReadAnswer();
        if (!locked || locked->statusLine != "HTTP/1.1 404 Not Found" ||
            locked->body != "Cannot GET /locked.txt") {
            problems.push_back("/locked.txt: " + (locked ? locked->statusLine : "no answer"));
        }
        for (std::size_t i = first; i < files.size(); i += stride) {
            client.Send(GetText(files[i].target));
            const auto answer = client.ReadAnswer();
            if (!answer) {
                problems.push_back(files[i].target + ": no answer");
                break;
            }
            if (answer->statusLine != "HTTP/1.1 200 OK" || answer->body != files[i].content) {
                problems.push_back(files[i].target + ": " + answer->statusLine);
            }
        }
    } catch (const std::exception& failure) {
        problems.push_back(failure.what());
    }
    return problems;
}

class DescriptorLimitTest : public ::testing::TestWithParam<Row> {};

TEST_P(DescriptorLimitTest, EveryAnswerIsTheFileWhole) {
    const Row& row = GetParam();
    TemporaryFolder site;
    const std::vector<SiteFile> files = WriteSite(site.Path(), row);
    WriteFile(site.Path() / "idle.txt", kIdleBody);
    WriteFile(site.Path() / "locked.txt", "not for you");
    std::filesystem::permissions(site.Path() / "locked.txt", std::filesystem::perms::none);

    FakeBrowserOpener opener;
    PorticoProcess program({site.Path(), opener.Folder(), {}, Launcher()});
    ASSERT_TRUE(program.WaitForBanner()) << program.Output() << program.Errors();

    // Each idle connection is answered once, so the program has accepted it and holds its
    // descriptor, and then waits.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < row.idleConnections; ++i) {
        idle.push_back(std::make_unique<RawClient>(kPort));
        idle.back()->Send(GetText("/idle.txt"));
        const auto answer = idle.back()->ReadAnswer();
        ASSERT_TRUE(answer && answer->body == kIdleBody) << "idle connection " << i;
    }

    // Twice, so the second round asks again for files the first has opened.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::vector<std::string>> problems(row.connections);
        std::vector<std::thread> crawlers;
        for (std::size_t c = 0; c < row.connections; ++c) {
            crawlers.emplace_back(
                [&files, &problems, &row, c] { problems[c] = Crawl(files, c, row.connections); });
        }
        for (auto& crawler : crawlers) {
            crawler.join();
        }
        std::size_t count = 0;
        std::string first;
        for (const auto& list : problems) {
            count += list.size();
            if (first.empty() && !list.empty()) {
                first = list.front();
            }
        }
        EXPECT_EQ(count, 0U) << "wrong answers, the first: " << first;
    }

    for (std::size_t i = 0; i < idle.size(); ++i) {
        idle[i]->Send(GetText("/idle.txt"));
        const auto answer = idle[i]->ReadAnswer();
        EXPECT_TRUE(answer && answer->body == kIdleBody) << "idle connection " << i;
    }
    idle.clear();

    // Nothing was reported on the way (a sanitizer build writes its findings there).
    program.Stop();
    program.WaitForExit(std::chrono::seconds(5));
    EXPECT_EQ(program.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, DescriptorLimitTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace portico::testing
