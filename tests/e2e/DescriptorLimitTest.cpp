// More files than the program may hold descriptors, fetched twice within one cache period by
// many keep-alive connections, as a crawler walks an unbundled app: every answer must be the
// file's bytes, however the descriptors are shared out between cached files and connections.
// The program runs with its descriptor limit lowered (hard and soft: it raises its soft limit
// to the hard one at start); under Wine, the wineserver that holds its descriptors does.
#include "support/RawClient.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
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

// Natively: the program runs with the lowered limit. As root it also runs without the
// capabilities that let root open any file, so a file without read permission cannot be
// opened, as for a user.
std::vector<std::string> NativeLauncher() {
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

// Under Wine the descriptors behind a program's handles and sockets are the wineserver's: it
// opens the files and sockets and hands the program copies only while it uses them. So the
// limit goes on the wineserver of the prefix, kLimit above what it holds already, and the
// program runs as it is (Wine's side of the program fails in ways of its own, which Windows
// never shows, when it cannot receive a descriptor). Only the soft limit is lowered, and it is
// put back afterwards: raising a hard limit again takes a privilege.
class WineServerLimit {
  public:
    WineServerLimit() {
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr) {
            return;
        }
        const std::string wanted = std::string("WINEPREFIX=") + prefix;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
             it.increment(error)) {
            std::string name;
            std::ifstream(it->path() / "comm") >> name;
            if (!name.starts_with("wineserver")) {
                continue;
            }
            std::ifstream environment(it->path() / "environ");
            for (std::string entry; std::getline(environment, entry, '\0');) {
                if (entry == wanted) {
                    server_ = std::atoi(it->path().filename().c_str());
                }
            }
        }
        if (server_ <= 0 || ::prlimit(server_, RLIMIT_NOFILE, nullptr, &saved_) != 0) {
            server_ = -1;
            return;
        }
        std::size_t held = 0;
        for (std::filesystem::directory_iterator
                 it("/proc/" + std::to_string(server_) + "/fd", error),
             end;
             !error && it != end; it.increment(error)) {
            ++held;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(held + kLimit);
        if (::prlimit(server_, RLIMIT_NOFILE, &lowered, nullptr) != 0) {
            server_ = -1;
        }
    }
    ~WineServerLimit() {
        if (server_ > 0) {
            ::prlimit(server_, RLIMIT_NOFILE, &saved_, nullptr);
        }
    }
    WineServerLimit(const WineServerLimit&) = delete;
    WineServerLimit& operator=(const WineServerLimit&) = delete;

    bool Applied() const {
        return server_ > 0;
    }

  private:
    pid_t server_ = -1;
    rlimit saved_{};
};

// One keep-alive connection asking for every `stride`-th file from `first` on, and, when it is
// truly unreadable, for the file without permission; what went wrong, if anything.
std::vector<std::string> Crawl(const std::vector<SiteFile>& files, std::size_t first,
                               std::size_t stride, bool askLocked) {
    std::vector<std::string> problems;
    try {
        RawClient client(kPort);
        if (askLocked) {
            client.Send(GetText("/locked.txt"));
            const auto locked = client.ReadAnswer();
            if (!locked || locked->statusLine != "HTTP/1.1 404 Not Found" ||
                locked->body != "Cannot GET /locked.txt") {
                problems.push_back("/locked.txt: " +
                                   (locked ? locked->statusLine : std::string("no answer")));
            }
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

    const bool wine = ProgramCommandIsOverridden();
    std::optional<WineServerLimit> wineLimit;
    if (wine) {
        wineLimit.emplace();
        if (!wineLimit->Applied()) {
            GTEST_SKIP() << "no wineserver of WINEPREFIX to lower the limit of";
        }
    }
    // Under Wine as root the wineserver, which opens the files, may read any of them.
    const bool askLocked = !(wine && ::geteuid() == 0);

    FakeBrowserOpener opener;
    PorticoProcess program(
        {site.Path(), opener.Folder(), {}, wine ? std::vector<std::string>() : NativeLauncher()});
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
            crawlers.emplace_back([&files, &problems, &row, c, askLocked] {
                problems[c] = Crawl(files, c, row.connections, askLocked);
            });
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
