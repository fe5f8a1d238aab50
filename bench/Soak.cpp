// Soak: the real program in a temporary folder of generated files, under mixed load for a given
// time, with every answer checked byte for byte against the file it names.
//
//   soak [--seconds N] [--idle N] [--program PATH]
//   soak --seconds 90 --command "wine build/windows/portico.exe"
//
// While it runs, at once: thousands of idle keep-alive connections (each checked again at the
// end), keep-alive GETs and HEADs of files from 0 bytes to several MB, pipelined bursts,
// randomly mutated requests (each must end in an answer or a close, never hang), downloads reset
// mid-body, slow readers of a large file and connection churn. At the end everything is closed
// and the figures are printed; the exit status is non-zero on any loss. The descriptor and
// memory figures come from /proc and are left out for a --command (under Wine the process that
// serves is not the one started).

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Completion token for the coroutines below: a failed operation comes back as the first element of
// a tuple instead of being thrown, which is why these awaits are unpacked with structured bindings
// and test an error.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// GetRequest spells this number out again in its Host header, so the two have to change together.
constexpr std::uint16_t kPort = 5500;
// How long a mutated request may take to end in an answer or a close.
constexpr auto kHangLimit = 10s;
// The open-file cache keeps a record up to about 15 s after its last use.
constexpr auto kSettleLimit = 40s;

// Filled by ReadOptions, which puts a default program into an empty `command` before returning.
// `procFigures` is turned off by --command and then skips the /proc readings in both main and
// Soak.
struct Options {
    int seconds = 60;
    int idle = 3000;
    std::vector<std::string> command;
    bool procFigures = true;
};

// The content stays in memory for the whole run, as the reference that answers are compared with;
// the copy on disk is what the program serves.
struct SiteFile {
    std::string name;
    std::string content;
};

// Plain integers are enough because the load's coroutines all run on the one thread that calls
// run.context.run(). Mismatches, broken connections and hung requests turn the result into a loss;
// the other counts are only reported.
struct Counters {
    std::uint64_t verified = 0;
    std::uint64_t mismatches = 0;
    std::uint64_t broken = 0; // connections that failed where nothing should have
    std::uint64_t bursts = 0;
    std::uint64_t mutatedSent = 0;
    std::uint64_t mutatedAnswered = 0;
    std::uint64_t mutatedClosed = 0;
    std::uint64_t mutatedHung = 0;
    std::uint64_t resets = 0;
    std::uint64_t slowBytes = 0;
    std::uint64_t churned = 0;
    std::vector<std::string> problems;

    // Keeps the first 20 texts, so a fault that repeats thousands of times does not flood the
    // report. The counters beside it go on counting past that.
    void Problem(std::string what) {
        if (problems.size() < 20) {
            problems.push_back(std::move(what));
        }
    }
};

// Everything the load shares: the files, the counters, the end of the run and the randomness.
struct Run {
    asio::io_context context;
    std::vector<SiteFile> files;
    Counters counters;
    // Set by Soak once the idle connections stand. Until then it is the clock's epoch and Over()
    // would already say true, so load coroutines must not be spawned earlier.
    Clock::time_point end;
    // A fixed seed gives the same sequence of draws in each run, but which coroutine takes which
    // draw still depends on the timing of the network.
    std::mt19937_64 random{20260615};
    // Load coroutines that have not finished: Spawn raises it, its completion handler lowers it,
    // and Soak waits for zero.
    int running = 0;

    bool Over() const {
        return Clock::now() >= end;
    }
    // An index from 0 to count - 1, both included, so `Pick(4) == 0` holds about one time in four.
    // `count` must be at least 1, since 0 - 1 wraps round to the largest value.
    std::size_t Pick(std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    }
    const SiteFile& AnyFile() {
        return files[Pick(files.size())];
    }
    // The search result is dereferenced without a test, so the name must be one that WriteSite
    // created; the callers ask for index.html and file-13.bin.
    const SiteFile& Named(std::string_view name) const {
        return *std::find_if(files.begin(), files.end(),
                             [&](const SiteFile& file) { return file.name == name; });
    }
    const SiteFile& LargestFile() {
        return *std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
            return a.content.size() < b.content.size();
        });
    }
};

// ---------------------------------------------------------------------------------------------
// The program under test

std::vector<std::string> SplitWords(std::string_view text) {
    // Splits at white space alone and knows no quoting, so a path with a space in it becomes two
    // words.
    std::vector<std::string> words;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

fs::path MakeTemporaryFolder() {
    // mkdtemp writes the chosen name over the six X's in place, which is why it gets the string's
    // own writable buffer and the same string is returned afterwards.
    std::string pattern = (fs::temp_directory_path() / "portico-soak.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return pattern;
}

std::vector<SiteFile> WriteSite(const fs::path& folder) {
    // Sizes around the edges that matter: empty, one byte, the 4 KiB buffers, the 64 KiB
    // transfer pieces, and several MB.
    const std::size_t sizes[] = {0,     1,     13,    1000,   4095,    4096,    4097,
                                 65535, 65536, 65537, 100000, 1 << 20, 3145735, 6291456};
    // The fixed seed makes the files the same in each run; each byte is the low 8 bits of one
    // draw. Among the larger sizes, 65537 is one byte over 64 KiB and 3145735 is 3 MiB plus 7
    // bytes, so the last piece of a transfer is a short one.
    std::mt19937 bytes(7);
    std::vector<SiteFile> files;
    for (const std::size_t size : sizes) {
        SiteFile file{"file-" + std::to_string(size) + ".bin", std::string(size, '\0')};
        for (char& c : file.content) {
            c = static_cast<char>(bytes());
        }
        // The stream is a temporary that closes at the end of the statement, so the file is
        // completely written before the program under test is started.
        std::ofstream(folder / file.name, std::ios::binary)
            .write(file.content.data(), static_cast<std::streamsize>(size));
        files.push_back(std::move(file));
    }
    // A token of this run, so that the program answering is known to be the one started here.
    SiteFile index{"index.html", "<!doctype html><title>soak</title><p>" +
                                     std::to_string(std::random_device{}()) + "</p>\n"};
    std::ofstream(folder / index.name) << index.content;
    files.push_back(std::move(index));
    return files;
}

// A stand-in for the desktop's browser opener, first in PATH, so no browser ever opens.
fs::path WriteFakeOpener(const fs::path& folder) {
    // This lies beside the served site, not inside it, so the opener is not one of the files on
    // offer.
    const fs::path bin = folder / "bin";
    fs::create_directories(bin);
    const fs::path opener = bin / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    // The script needs its execute permission, or a search through PATH would pass over it.
    fs::permissions(opener, fs::perms::owner_all);
    return bin;
}

// Uses a blocking connect on a context of its own, since it runs before the load's context does.
// The connection closes again when the socket goes out of scope.
bool PortAnswers() {
    asio::io_context context;
    tcp::socket socket(context);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), kPort}, error);
    return !error;
}

// Whether the program on the port serves this run's files (another program may have taken the
// port since it was found free).
bool ServesSite(const SiteFile& index) {
    asio::io_context context;
    tcp::socket socket(context);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), kPort}, error);
    // Asking for a close makes the service end the stream after the answer, which is what ends the
    // read loop below; on a kept-alive connection that loop would wait on.
    const std::string request = "GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n";
    if (error || asio::write(socket, asio::buffer(request), error) != request.size()) {
        return false;
    }
    std::string answer;
    char chunk[4096];
    // At the end of the stream, or on an error, read_some reports through `error` and returns 0,
    // which stops the loop.
    for (std::size_t got = 0; (got = socket.read_some(asio::buffer(chunk), error)) > 0;) {
        answer.append(chunk, got);
    }
    // Comparing the end of the answer leaves the headers free to vary, while the empty line before
    // the page pins where the body starts. The random token in the page makes another run's
    // index.html fail here.
    return answer.ends_with("\r\n\r\n" + index.content);
}

pid_t StartProgram(const std::vector<std::string>& command, const fs::path& site,
                   const fs::path& openerFolder, const fs::path& log) {
    // The parent leaves at once with the child's pid; everything below runs in the child, which
    // either becomes the program or exits with 127.
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // The program starts with the site as its working directory, so ReadOptions has to make the
    // program's path absolute beforehand. _Exit is used on failure because the child must not run
    // the parent's exit handlers or flush its copied output buffers.
    if (::chdir(site.c_str()) != 0) {
        std::_Exit(127);
    }
    // Both output streams go to the log that Tail quotes when the start fails or the program dies.
    // Standard input comes from /dev/null, so the program cannot take input from the terminal.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, STDIN_FILENO);
    const char* path = std::getenv("PATH");
    const std::string newPath = openerFolder.string() + ":" + (path != nullptr ? path : "");
    ::setenv("PATH", newPath.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    // The pointers refer to the strings in `command`, which stay alive until the exec, and the
    // list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp has failed. The parent sees the child gone through Running and
    // stops waiting for it to listen.
    std::_Exit(127);
}

bool Running(pid_t pid) {
    // waitpid gives 0 while the child runs, its pid the first time it is found ended, which also
    // reaps it, and -1 after that. The answer therefore stays false once it has been false.
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

std::string Tail(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // At most the last 2000 bytes, where the reason for an early end is likeliest to stand; a log
    // that cannot be opened gives an empty text.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// The folder has one entry for each open descriptor of that process. The descriptor used to list
// it belongs to this process and does not disturb the count. The result is -1 when the folder
// cannot be read, for example because the process has gone.
int CountDescriptors(pid_t pid) {
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

// The process's descriptors by kind: sockets, files of the served site, and the rest (event
// loops, pipes, the console).
struct DescriptorKinds {
    int sockets = 0;
    int siteFiles = 0;
    int other = 0;

    std::string Text() const {
        return "sockets " + std::to_string(sockets) + ", site files " + std::to_string(siteFiles) +
               ", other " + std::to_string(other);
    }
};

DescriptorKinds KindsOfDescriptors(pid_t pid, const fs::path& site) {
    std::error_code error;
    DescriptorKinds kinds;
    const std::string siteText = site.string();
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        // Each entry is a link whose target tells its kind: a socket reads like "socket:[12345]",
        // a file gives its path. A descriptor closed between the listing and this call gives an
        // empty target and is counted under `other`.
        const std::string target = fs::read_symlink(it->path(), unreadable).string();
        if (target.starts_with("socket:")) {
            ++kinds.sockets;
        } else if (target.starts_with(siteText)) {
            ++kinds.siteFiles;
        } else {
            ++kinds.other;
        }
    }
    return kinds;
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            // The line looks like "VmRSS:    12345 kB": 6 skips the label, and strtol passes over
            // the blanks and stops before the unit.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// HTTP from the client's side

struct Answer {
    int status = 0;
    // Kept optional so that a missing header differs from a length of 0, which is the right answer
    // for file-0.bin.
    std::optional<std::size_t> contentLength;
    bool close = false;
    std::string body;
};

std::string GetRequest(std::string_view method, std::string_view name) {
    return std::string(method) + " /" + std::string(name) +
           " HTTP/1.1\r\nHost: 127.0.0.1:5500\r\nUser-Agent: soak\r\n\r\n";
}

// One connection together with the bytes received on it but not yet used. Read takes one answer
// off the front of that buffer and leaves the rest, so answers that arrive together are handed out
// one by one. The methods are coroutines that refer to the object, so it must outlive each await
// on it.
class Client {
  public:
    explicit Client(asio::io_context& context) : socket_(context) {}

    awaitable<bool> Connect() {
        // async_connect opens the socket if it is still closed and uses it as it is otherwise,
        // which lets SlowReader set an option before connecting.
        const auto [error] = co_await socket_.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), kPort), kAwait);
        co_return !error;
    }

    // Completes when all the bytes are written or the connection fails. The view is not copied, so
    // its bytes must live until then; a temporary string from GetRequest does, because it lasts to
    // the end of the co_await expression.
    awaitable<bool> Send(std::string_view bytes) {
        const auto [error, sent] =
            co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAwait);
        co_return !error;
    }

    // Reads one answer; for a HEAD (or `skipBody`) only its head, leaving the body unread.
    awaitable<std::optional<Answer>> Read(bool head) {
        std::size_t headEnd = 0;
        // The buffer is searched before anything is read, since the whole head may have come in
        // with the previous answer. Waiting for the socket first could stall on bytes that are
        // already here.
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!co_await Fill()) {
                co_return std::nullopt;
            }
        }
        Answer answer;
        const std::string_view text(buffer_.data(), headEnd);
        // The shortest acceptable start is 12 characters, as in "HTTP/1.1 200": 9 up to the status
        // and 3 for its digits. atoi is given a bare pointer and stops at the first character that
        // is not a digit.
        if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) {
            co_return std::nullopt;
        }
        answer.status = std::atoi(text.substr(9, 3).data());
        // `lineStart` stands on the line break before a header line, so each line begins 2
        // characters further on. `text` ends before the empty line, so the last header has no line
        // break after it; `next` is then npos, which takes the rest and ends the loop.
        std::size_t lineStart = text.find("\r\n");
        while (lineStart != std::string_view::npos) {
            const std::size_t next = text.find("\r\n", lineStart + 2);
            std::string line(text.substr(lineStart + 2, next == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : next - lineStart - 2));
            // Header names may come in any letter case, so the whole line is lowered before it is
            // compared.
            std::transform(line.begin(), line.end(), line.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (line.starts_with("content-length:")) {
                answer.contentLength = std::strtoull(line.c_str() + 15, nullptr, 10);
            } else if (line == "connection: close") {
                answer.close = true;
            }
            lineStart = next;
        }
        // Drops the head and its empty line. `text` points into this buffer and must not be used
        // from here on.
        buffer_.erase(0, headEnd + 4);
        // The length in a HEAD's answer describes a body that is not sent. Waiting for it would
        // swallow the next answer on the connection or block.
        if (head || !answer.contentLength) {
            co_return answer;
        }
        while (buffer_.size() < *answer.contentLength) {
            if (!co_await Fill()) {
                co_return std::nullopt;
            }
        }
        // Takes exactly the announced length. If two answers with 13-byte bodies arrive in one
        // read, the second one's head and body stay in the buffer for the next call.
        answer.body = buffer_.substr(0, *answer.contentLength);
        buffer_.erase(0, *answer.contentLength);
        co_return answer;
    }

    // Reads whatever arrives until the peer closes (or the socket is closed here); the count of
    // bytes received.
    awaitable<std::size_t> ReadToEnd() {
        // Bytes already buffered count as received too. Any error ends the loop, whether the peer
        // closed, the connection was reset or a timer here closed the socket.
        std::size_t total = buffer_.size();
        buffer_.clear();
        for (;;) {
            char chunk[65536];
            const auto [error, got] = co_await socket_.async_read_some(asio::buffer(chunk), kAwait);
            total += got;
            if (error) {
                co_return total;
            }
        }
    }

    // Appends whatever one read brings, up to 64 KiB, and gives false at the end of the stream or
    // on an error. The callers loop until they have enough.
    awaitable<bool> Fill() {
        char chunk[65536];
        const auto [error, got] = co_await socket_.async_read_some(asio::buffer(chunk), kAwait);
        if (error || got == 0) {
            co_return false;
        }
        buffer_.append(chunk, got);
        co_return true;
    }

    tcp::socket& Socket() {
        return socket_;
    }
    std::string& Buffered() {
        return buffer_;
    }

    // Ends the connection with a reset rather than an orderly close.
    void Reset() {
        std::error_code ignored;
        // Lingering with a timeout of 0 makes the close below drop unsent data and send a reset in
        // place of the usual end of stream.
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    }

  private:
    tcp::socket socket_;
    std::string buffer_;
};

// True when the answer is the file, byte for byte (its head only for a HEAD).
bool Matches(Run& run, const std::optional<Answer>& answer, const SiteFile& file, bool head,
             std::string_view how) {
    // The tests run in an order where `answer` is dereferenced only once it is known to hold a
    // value, and the first fault found is the one reported. A missing Content-Length compares
    // unequal to every size, so it fails as well.
    std::string fault;
    if (!answer) {
        fault = "no answer";
    } else if (answer->status != 200) {
        fault = "status " + std::to_string(answer->status);
    } else if (answer->contentLength != file.content.size()) {
        fault = "Content-Length " +
                (answer->contentLength ? std::to_string(*answer->contentLength) : "missing");
    } else if (!head && answer->body != file.content) {
        fault = "body differs";
    }
    if (fault.empty()) {
        ++run.counters.verified;
        return true;
    }
    ++run.counters.mismatches;
    run.counters.Problem(std::string(how) + (head ? " HEAD /" : " GET /") + file.name + ": " +
                         fault);
    return false;
}

// For failures of the connection itself, where there is no answer to judge. A single call is
// enough to make the whole run a loss.
void Broken(Run& run, std::string_view what) {
    ++run.counters.broken;
    run.counters.Problem("connection lost: " + std::string(what));
}

// ---------------------------------------------------------------------------------------------
// The load

awaitable<void> KeepAliveClient(Run& run) {
    while (!run.Over()) {
        Client client(run.context);
        if (!co_await client.Connect()) {
            Broken(run, "keep-alive connect");
            // The client ends for good after a failure here and below. One fault is then counted
            // once, instead of again on each new attempt.
            co_return;
        }
        // A few hundred requests per connection, then a fresh one.
        for (int i = 0; i < 300 && !run.Over(); ++i) {
            const SiteFile& file = run.AnyFile();
            const bool head = run.Pick(4) == 0;
            if (!co_await client.Send(GetRequest(head ? "HEAD" : "GET", file.name))) {
                Broken(run, "keep-alive send");
                co_return;
            }
            // After a wrong answer the place in the stream can no longer be relied on, so reading
            // a further one would only report the same fault again.
            if (!Matches(run, co_await client.Read(head), file, head, "keep-alive")) {
                co_return;
            }
        }
    }
}

awaitable<void> PipeliningClient(Run& run) {
    while (!run.Over()) {
        Client client(run.context);
        if (!co_await client.Connect()) {
            Broken(run, "pipelining connect");
            co_return;
        }
        for (int burst = 0; burst < 50 && !run.Over(); ++burst) {
            // Remembers what was asked, in order, because HTTP/1.1 answers pipelined requests in
            // the order they were sent. The pointers stay valid since `run.files` is not changed
            // after main has filled it.
            std::vector<std::pair<const SiteFile*, bool>> asked;
            std::string requests;
            // From 2 to 12 requests, all sent in one write before the first answer is read.
            const std::size_t count = 2 + run.Pick(11);
            for (std::size_t i = 0; i < count; ++i) {
                const SiteFile& file = run.AnyFile();
                const bool head = run.Pick(3) == 0;
                requests += GetRequest(head ? "HEAD" : "GET", file.name);
                asked.emplace_back(&file, head);
            }
            if (!co_await client.Send(requests)) {
                Broken(run, "pipelining send");
                co_return;
            }
            for (const auto& [file, head] : asked) {
                if (!Matches(run, co_await client.Read(head), *file, head, "pipelined")) {
                    co_return;
                }
            }
            ++run.counters.bursts;
        }
    }
}

// Requests the service must survive: well-formed ones with bytes flipped, inserted, dropped or
// repeated. After sending, the client ends its side, so the service has all it will ever get.
std::string Mutated(Run& run) {
    // The starting requests cover different parsing paths: a plain GET and HEAD, a body with a
    // length, a chunked body with an extension and a trailer, a multipart form, and an HTTP/1.0
    // request with a full URL and encoded dots. They are static, so they are built once.
    static const std::string kBases[] = {
        GetRequest("GET", "index.html"),
        GetRequest("HEAD", "file-4096.bin"),
        "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "POST /index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-t\r\n\r\n"
        "5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
        "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 52\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
        "--b--\r\n",
        "GET http://127.0.0.1:5500/%2e%2e/file-1.bin?x#y HTTP/1.0\r\nConnection: keep-alive\r\n"
        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
    };
    // Pieces that change the meaning of a request wherever they land: line ends, separators, path
    // parts, and headers that contradict the body's framing. The zero byte is given an explicit
    // length, because as a plain literal it would be an empty text.
    static const std::string_view kTokens[] = {
        "\r\n",
        "\n",
        ":",
        " ",
        "\t",
        "0",
        "%",
        "%2e",
        "..",
        "/",
        "\\",
        std::string_view("\0", 1),
        "Transfer-Encoding: chunked\r\n",
        "Content-Length: 7\r\n",
        "\r\n\r\n",
        "ffffffff",
        "Connection: close\r\n",
        "\xff",
        "HTTP/1.1",
    };
    std::string request = kBases[run.Pick(std::size(kBases))];
    const std::size_t edits = 1 + run.Pick(4);
    // Between 1 and 4 edits. The loop stops early when nothing is left, because Pick needs at
    // least one byte to choose from.
    for (std::size_t i = 0; i < edits && !request.empty(); ++i) {
        const std::size_t at = run.Pick(request.size());
        switch (run.Pick(5)) {
        case 0:
            request[at] = static_cast<char>(run.Pick(256));
            break;
        case 1:
            request.insert(at, kTokens[run.Pick(std::size(kTokens))]);
            break;
        case 2:
            request.erase(at, 1 + run.Pick(8));
            break;
        case 3:
            // substr makes a copy of 1 to 40 bytes, cut short at the end of the text, so inserting
            // it into the same string repeats that stretch.
            request.insert(at, request.substr(at, 1 + run.Pick(40)));
            break;
        default:
            // Cuts the request off at this point. A cut at 0 leaves it empty, and the client then
            // connects and ends its side without having asked anything.
            request.resize(at);
            break;
        }
    }
    return request;
}

std::string Printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Bytes from 0x80 up fail this test whether char is signed or not. The cast below keeps
        // them to two digits: 0xFF prints as \xff and not as a sign-extended ffffffff.
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            out += escape;
        }
    }
    return out;
}

awaitable<void> MutatingClient(Run& run) {
    while (!run.Over()) {
        Client client(run.context);
        if (!co_await client.Connect()) {
            Broken(run, "mutating connect");
            co_return;
        }
        const std::string request = Mutated(run);
        ++run.counters.mutatedSent;
        // The service may answer and close before all was sent; that is an ending too.
        co_await client.Send(request);
        std::error_code ignored;
        // Ends only the sending side. The service sees the end of the input and need not wait for
        // the rest of a broken request, while its answer can still be read.
        client.Socket().shutdown(tcp::socket::shutdown_send, ignored);
        bool hung = false;
        asio::steady_timer limit(run.context, kHangLimit);
        // The handler also runs when the timer is cancelled, but then with an error, and the test
        // keeps that from being taken for a hang. Closing the socket makes the pending read in
        // ReadToEnd fail, which is what wakes this coroutine.
        limit.async_wait([&](std::error_code error) {
            if (!error) {
                hung = true;
                client.Socket().close(ignored);
            }
        });
        const std::size_t received = co_await client.ReadToEnd();
        limit.cancel();
        // Tested before the byte count: a connection still open after 10 s counts as hung even if
        // part of an answer came.
        if (hung) {
            ++run.counters.mutatedHung;
            run.counters.Problem("mutated request hung: " + Printable(request));
        } else if (received > 0) {
            ++run.counters.mutatedAnswered;
        } else {
            ++run.counters.mutatedClosed;
        }
    }
}

awaitable<void> ResettingClient(Run& run) {
    const SiteFile& large = run.LargestFile();
    while (!run.Over()) {
        Client client(run.context);
        if (!co_await client.Connect() || !co_await client.Send(GetRequest("GET", large.name))) {
            Broken(run, "resetting client");
            co_return;
        }
        // Somewhere inside the body, then a reset.
        const std::size_t stopAt = 1 + run.Pick(large.content.size() / 2);
        while (client.Buffered().size() < stopAt) {
            if (!co_await client.Fill()) {
                Broken(run, "resetting client read");
                co_return;
            }
        }
        client.Reset();
        ++run.counters.resets;
    }
}

awaitable<void> SlowReader(Run& run) {
    const SiteFile& large = run.LargestFile();
    while (!run.Over()) {
        Client client(run.context);
        // Opened by hand so that the small receive buffer is in place before the connection is
        // made, when TCP settles how large a window it can offer.
        client.Socket().open(tcp::v4());
        client.Socket().set_option(asio::socket_base::receive_buffer_size(8192));
        if (!co_await client.Connect() || !co_await client.Send(GetRequest("GET", large.name))) {
            Broken(run, "slow reader");
            co_return;
        }
        asio::steady_timer pause(run.context);
        std::size_t headEnd = std::string::npos;
        std::string& received = client.Buffered();
        // About 400 KB/s: a large file takes many seconds, with the service's sends blocked.
        while (!run.Over()) {
            // 4096 bytes in each 10 ms step is about 400,000 bytes a second; the 6,291,456-byte
            // file takes 1536 full reads, or at least 15 s.
            char chunk[4096];
            const auto [error, got] =
                co_await client.Socket().async_read_some(asio::buffer(chunk), kAwait);
            if (error) {
                Broken(run, "slow reader read");
                co_return;
            }
            received.append(chunk, got);
            if (headEnd == std::string::npos) {
                headEnd = received.find("\r\n\r\n");
            }
            // `headEnd` is tested first because the subtraction means nothing while the head is
            // incomplete. Only a complete body is compared, so a download still under way when the
            // run ends is dropped without being counted.
            if (headEnd != std::string::npos &&
                received.size() - headEnd - 4 >= large.content.size()) {
                const std::string_view body(received.data() + headEnd + 4, large.content.size());
                if (received.compare(0, 12, "HTTP/1.1 200") != 0 || body != large.content) {
                    ++run.counters.mismatches;
                    run.counters.Problem("slow reader: the large file differs");
                } else {
                    ++run.counters.verified;
                    run.counters.slowBytes += large.content.size();
                }
                // Leaves the reading loop only; the outer loop then starts the file again on a new
                // connection.
                break;
            }
            pause.expires_after(10ms);
            co_await pause.async_wait(kAwait);
        }
    }
}

awaitable<void> ChurningClient(Run& run) {
    const SiteFile& small = run.Named("file-13.bin");
    for (std::uint64_t i = 0; !run.Over(); ++i) {
        Client client(run.context);
        if (!co_await client.Connect()) {
            Broken(run, "churn connect");
            co_return;
        }
        // Every other connection closes without asking anything.
        if (i % 2 == 0) {
            if (!co_await client.Send(GetRequest("GET", small.name))) {
                Broken(run, "churn send");
                co_return;
            }
            // The result is not needed: Matches does its own counting, and the next round uses a
            // new connection whatever happened on this one.
            Matches(run, co_await client.Read(false), small, false, "churn");
        }
        ++run.counters.churned;
    }
}

// Starts one load coroutine. The count goes up before the start and down in the completion
// handler, which runs after a normal return and after an exception alike, so Soak's wait for zero
// ends in both cases.
template <typename Work> void Spawn(Run& run, Work work) {
    ++run.running;
    asio::co_spawn(run.context, std::move(work), [&run](const std::exception_ptr& error) {
        --run.running;
        // An exception that left the coroutine, such as one from a throwing socket option, is
        // recorded as a lost connection, so the rest of the load goes on and the run still ends
        // with a report.
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                Broken(run, e.what());
            }
        }
    });
}

// Lives in main and is filled partly there and partly by Soak through a reference; -1 marks a
// figure that was not read.
struct Figures {
    int descriptorsBefore = -1;
    int descriptorsAfter = -1;
    long rssBefore = -1;
    long rssLoaded = -1;
    long rssAfter = -1;
    std::size_t idleHeld = 0;
    // From the last client's close: what the program still held after 17 s, and when it was
    // back to its count from before the load (negative: not within the settle limit).
    std::string heldBefore;
    std::string heldAt17s;
    double settledAfter = -1;
};

// Runs the phases one after another: open the idle connections, run the load until its end, ask
// each idle connection once more, close them all, then watch the descriptor count settle. The
// order matters, since the last count means something only when no client is connected.
awaitable<void> Soak(Run& run, const Options& options, pid_t pid, const fs::path& site,
                     Figures& figures) {
    asio::steady_timer timer(run.context);
    const SiteFile& small = run.Named("file-13.bin");

    // The idle connections first: each asks once, as a browser's would, then waits.
    std::vector<std::unique_ptr<Client>> idle;
    // The connections are opened one at a time, and the first failure stops the loop. The number
    // held then falls short of the number asked for, which main counts as a loss.
    for (int i = 0; i < options.idle; ++i) {
        auto client = std::make_unique<Client>(run.context);
        if (!co_await client->Connect() || !co_await client->Send(GetRequest("GET", small.name))) {
            Broken(run, "idle connect");
            break;
        }
        if (!Matches(run, co_await client->Read(false), small, false, "idle")) {
            break;
        }
        idle.push_back(std::move(client));
    }
    figures.idleHeld = idle.size();

    // The load's time starts only now, so opening the idle connections does not shorten it.
    run.end = Clock::now() + std::chrono::seconds(options.seconds);
    // With the loops below this makes 16 coroutines: 8 keep-alive clients, 2 each of the
    // pipelining, mutating and slow ones, and 1 each of the resetting and churning ones.
    for (int i = 0; i < 8; ++i) {
        Spawn(run, KeepAliveClient(run));
    }
    for (int i = 0; i < 2; ++i) {
        Spawn(run, PipeliningClient(run));
        Spawn(run, MutatingClient(run));
        Spawn(run, SlowReader(run));
    }
    Spawn(run, ResettingClient(run));
    Spawn(run, ChurningClient(run));

    while (run.running > 0) {
        if (options.procFigures) {
            // The largest of the samples taken about once a second, so a shorter peak between two
            // of them can be missed.
            figures.rssLoaded = std::max(figures.rssLoaded, ResidentKiB(pid));
        }
        timer.expires_after(1s);
        co_await timer.async_wait(kAwait);
    }

    // Every idle connection must still be served.
    for (auto& client : idle) {
        if (!co_await client->Send(GetRequest("GET", small.name))) {
            Broken(run, "idle connection at the end");
            // Goes on to the next one, so each idle connection that was lost is counted.
            continue;
        }
        Matches(run, co_await client->Read(false), small, false, "idle at the end");
    }
    // Destroying the clients closes their sockets. It has to come before the clock below is
    // started, because the settling time is measured from this close.
    idle.clear();

    if (!options.procFigures) {
        co_return;
    }
    // Wait for the service to drop the closed connections and the cache its expired records.
    const auto closed = Clock::now();
    const auto settleEnd = closed + kSettleLimit;
    do {
        timer.expires_after(500ms);
        co_await timer.async_wait(kAwait);
        figures.descriptorsAfter = CountDescriptors(pid);
        // Taken once, at the first sample 17 s or more after the close. If the count has settled
        // earlier the text stays empty, and main prints "(settled before)".
        if (figures.heldAt17s.empty() && Clock::now() - closed >= 17s) {
            figures.heldAt17s = std::to_string(figures.descriptorsAfter) + " (" +
                                KindsOfDescriptors(pid, site).Text() + ")";
        }
    } while (figures.descriptorsAfter != figures.descriptorsBefore && Clock::now() < settleEnd);
    // The loop also ends when its time is up, so the counts are compared again; `settledAfter`
    // stays negative when they still differ.
    if (figures.descriptorsAfter == figures.descriptorsBefore) {
        figures.settledAfter = std::chrono::duration<double>(Clock::now() - closed).count();
    }
    figures.rssAfter = ResidentKiB(pid);
}

std::string MiB(long kib) {
    // A negative figure was never read and prints as a question mark; 1536 KiB prints as "1.5
    // MiB".
    if (kib < 0) {
        return "?";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

Options ReadOptions(int argc, char** argv) {
    Options options;
    std::string program;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option given last without its value matches none of the branches and ends in the
        // usage text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            options.seconds = std::atoi(argv[++i]);
        } else if (arg == "--idle" && hasValue) {
            options.idle = std::atoi(argv[++i]);
        } else if (arg == "--program" && hasValue) {
            program = argv[++i];
        } else if (arg == "--command" && hasValue) {
            options.command = SplitWords(argv[++i]);
            options.procFigures = false;
        } else {
            std::fprintf(stderr,
                         "usage: soak [--seconds N] [--idle N] [--program PATH | --command CMD]\n");
            std::exit(2);
        }
    }
    if (options.command.empty()) {
        // An executable at build/bench/soak leads to build/portico.
        if (program.empty()) {
            // The program this build made, beside the bench folder.
            program = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "portico")
                          .string();
        }
        // Made absolute here because StartProgram changes into the site folder before the exec,
        // where a relative path would no longer lead to the program.
        options.command = {fs::absolute(program).string()};
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = ReadOptions(argc, argv);
    // The default action of SIGPIPE would end the process; ignored, a write to a closed connection
    // is an ordinary error. An ignored signal stays ignored through fork and exec, so the started
    // program begins that way too.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    // Each idle connection takes a descriptor here and another in the service. Raising the limit
    // before the fork covers both, since the child inherits it.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Has to come before the start: with the port taken, the load would be testing whatever
    // already answers there.
    if (PortAnswers()) {
        std::fprintf(stderr, "soak: port %u is in use; the program under test needs it\n", kPort);
        return 2;
    }

    const fs::path folder = MakeTemporaryFolder();
    const fs::path site = folder / "site";
    fs::create_directories(site);
    Run run;
    run.files = WriteSite(site);
    const fs::path log = folder / "program.log";
    const pid_t pid = StartProgram(options.command, site, WriteFakeOpener(folder), log);
    const auto startLimit = Clock::now() + 60s;
    // Polls every 100 ms for up to 60 s, and gives up at once when the child has ended, so a
    // failed exec does not cost the full wait.
    while (!ServesSite(run.Named("index.html"))) {
        if (!Running(pid) || Clock::now() > startLimit) {
            std::fprintf(stderr, "soak: the program did not start listening:\n%s\n",
                         Tail(log).c_str());
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            fs::remove_all(folder);
            return 2;
        }
        std::this_thread::sleep_for(100ms);
    }

    Figures figures;
    if (options.procFigures) {
        // The probe's request left the index file in the open-file cache: the first count is
        // taken once the cache holds no file of the site, as the last one is.
        const auto settleEnd = Clock::now() + kSettleLimit;
        while (KindsOfDescriptors(pid, site).siteFiles > 0 && Clock::now() < settleEnd) {
            std::this_thread::sleep_for(500ms);
        }
        // The baseline is taken after the cache has let go of the site's files and before any load
        // connection exists. Soak waits for exactly this count again at the end.
        figures.descriptorsBefore = CountDescriptors(pid);
        figures.heldBefore = KindsOfDescriptors(pid, site).Text();
        figures.rssBefore = ResidentKiB(pid);
    }
    const auto started = Clock::now();
    asio::co_spawn(run.context, Soak(run, options, pid, site, figures),
                   [&run](const std::exception_ptr& error) {
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               Broken(run, e.what());
                           }
                       }
                   });
    // Returns when no work is left in the context, which means after Soak and the coroutines it
    // spawned have finished. `figures` and the counters can then be read.
    run.context.run();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    // Has to be read before the signal below; afterwards an ordinary end could not be told from a
    // crash during the load.
    const bool alive = Running(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);

    std::string command;
    for (const auto& word : options.command) {
        command += (command.empty() ? "" : " ") + word;
    }
    const Counters& c = run.counters;
    std::printf("soak: %d s of load (%.0f s in all) against %s\n", options.seconds, took,
                command.c_str());
    std::printf("  idle connections held        %zu of %d\n", figures.idleHeld, options.idle);
    std::printf("  answers verified             %llu\n",
                static_cast<unsigned long long>(c.verified));
    std::printf("  mismatches                   %llu\n",
                static_cast<unsigned long long>(c.mismatches));
    std::printf("  connections lost             %llu\n", static_cast<unsigned long long>(c.broken));
    std::printf("  pipelined bursts             %llu\n", static_cast<unsigned long long>(c.bursts));
    std::printf("  mutated requests sent        %llu (answered %llu, closed unanswered %llu)\n",
                static_cast<unsigned long long>(c.mutatedSent),
                static_cast<unsigned long long>(c.mutatedAnswered),
                static_cast<unsigned long long>(c.mutatedClosed));
    std::printf("  mutated requests hung        %llu\n",
                static_cast<unsigned long long>(c.mutatedHung));
    std::printf("  downloads reset mid-body     %llu\n", static_cast<unsigned long long>(c.resets));
    std::printf("  slow-reader bytes verified   %llu\n",
                static_cast<unsigned long long>(c.slowBytes));
    std::printf("  connections churned          %llu\n",
                static_cast<unsigned long long>(c.churned));
    // A program that died or an idle connection that could not be opened is a loss even when no
    // counter shows it.
    bool lost = c.mismatches > 0 || c.broken > 0 || c.mutatedHung > 0 || !alive ||
                figures.idleHeld != static_cast<std::size_t>(options.idle);
    if (options.procFigures) {
        std::printf("  descriptors before / after   %d / %d\n", figures.descriptorsBefore,
                    figures.descriptorsAfter);
        std::printf("  held before the load          %s\n", figures.heldBefore.c_str());
        std::printf("  RSS before / loaded / after  %s / %s / %s\n", MiB(figures.rssBefore).c_str(),
                    MiB(figures.rssLoaded).c_str(), MiB(figures.rssAfter).c_str());
        // Adding 0.5 before the cut to whole seconds rounds to the nearest: 16.6 s prints as 17.
        std::printf("  back to the count before      %s\n",
                    figures.settledAfter < 0
                        ? "no"
                        : (std::to_string(static_cast<int>(figures.settledAfter + 0.5)) +
                           " s after the last client closed")
                              .c_str());
        std::printf("  held 17 s after the last close %s\n",
                    figures.heldAt17s.empty() ? "(settled before)" : figures.heldAt17s.c_str());
        // A difference in either direction counts as a loss. The memory figures are only printed
        // and do not affect the result.
        lost = lost || figures.descriptorsBefore != figures.descriptorsAfter;
    }
    if (!alive) {
        std::printf("  the program ended during the run:\n%s\n", Tail(log).c_str());
    }
    for (const auto& problem : c.problems) {
        std::printf("  problem: %s\n", problem.c_str());
    }
    std::printf("%s\n", lost ? "result: LOSS" : "result: nothing lost");
    // Comes after the last use of Tail, because the log lies in this folder too.
    fs::remove_all(folder);
    // 1 stands for a loss during the run; a run that could not be set up has already ended with 2.
    return lost ? 1 : 0;
}
