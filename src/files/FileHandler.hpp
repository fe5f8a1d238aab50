#pragma once
// Answers GET and HEAD from the files under the served root: path checks, lookup through the
// open-file cache, index file, If-Modified-Since, the head fields of a file answer. It never
// opens anything outside the served root and never forms the 404 answer itself.

#include "files/ContentTypeTable.hpp"
#include "files/OpenFileCache.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portico::files {

class FileHandler {
  public:
    // Turns the normalised request path into the path that is looked up.
    using PathRewrite = std::function<void(std::string_view normalizedPath, std::string& out)>;
    using NotFoundAction = std::function<void(http::HttpResponse&)>;

    struct Settings {
        std::string root = ".";
        std::vector<std::string> indexNames = {"index.html"};
        PathRewrite rewrite;     // none: the normalised path itself
        NotFoundAction notFound; // runs after the status is set to 404
        OpenFileCache::Options cache;
        ContentTypeTable* contentTypes = nullptr; // none: the machine's shared table
    };

    // Resolves the served root against the working directory and starts the cache's sweeper.
    explicit FileHandler(Settings settings);
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // Fills the response: a file (200), 304, 400 or 500 as the answer, or 404 with an empty
    // body (nothing to serve), or 403 (a directory without an index file) for the caller to
    // turn into its own not-found answer.
    void ServeFile(const http::HttpRequest& request, http::HttpResponse& response);
    // The same, for a caller that already holds the target's raw path (RawRequestPath of the
    // request's target and Host), which spares working it out again.
    void ServeFile(const http::HttpRequest& request, std::string_view rawPath,
                   http::HttpResponse& response);

    const std::string& ServedRoot() const {
        return servedRoot_;
    }
    OpenFileCache& Cache() {
        return cache_;
    }

  private:
    enum class OpenOutcome { Opened, Missing, Directory, Failed };
    OpenOutcome OpenCachedFile(const std::string& path, std::unique_ptr<CachedFile>& record);

    Settings settings_;
    std::string servedRoot_;
    OpenFileCache cache_;
};

// The served root for a configured root: a relative root is joined to the working directory
// (or kept relative when that cannot be told), "/" becomes the system's separator, and
// trailing separators go.
std::string ResolveServedRoot(std::string_view root);

// Resets the response to a plain-text answer with this status and text.
void ReplyText(http::HttpResponse& response, int status, std::string_view text);

// What ServeFile does with a rewritten path before it touches the file system.
enum class PathVerdict { Serve, Refuse400, Refuse500 };
// Drops trailing "/" from `path` and judges what is left: a zero byte is refused with 400, a
// ".." segment between separators ("/" or "\") or at the end with 500.
PathVerdict CheckLookupPath(std::string& path);

} // namespace portico::files
