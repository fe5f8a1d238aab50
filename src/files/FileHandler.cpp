#include "files/FileHandler.hpp"

#include "files/ContentSniffer.hpp"
#include "files/FileReader.hpp"
#include "files/RequestPath.hpp"
#include "files/RequestTarget.hpp"
#include "http/HttpDate.hpp"
#include "platform/DescriptorShortage.hpp"
#include "platform/Environment.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace portico::files {

namespace {

constexpr std::string_view kInternalError = "Internal Server Error";

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool HasParentSegment(std::string_view path) {
    for (auto at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
        const bool openedBySeparator = at > 0 && IsSeparator(path[at - 1]);
        const bool closedBySeparator = at + 2 == path.size() || IsSeparator(path[at + 2]);
        if (openedBySeparator && closedBySeparator) {
            return true;
        }
    }
    return false;
}

// The lookup path is appended to a root that ends in "/.", so a path that starts with "." and
// then a separator (or ends there) would turn that last name into "..", one level above the
// root. Folding a drive-letter form can leave such a path behind.
bool EscapesThroughJoin(std::string_view path) {
    return !path.empty() && path.front() == '.' && (path.size() == 1 || IsSeparator(path[1]));
}

// The extension of the last name in `path`: from its last "." on, or empty.
std::string_view ExtensionOf(std::string_view path) {
    const char separator = platform::PathSeparator();
    const auto nameStart =
        path.find_last_of(separator == '/' ? std::string_view("/") : std::string_view("/\\"));
    const std::string_view name =
        nameStart == std::string_view::npos ? path : path.substr(nameStart + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool NotModified(const http::HttpRequest& request, const CachedFile& record) {
    const std::string_view since = request.Header("If-Modified-Since");
    if (since.empty()) {
        return false;
    }
    const auto parsed = http::ParseHttpDate(since);
    return parsed && *parsed >= std::chrono::floor<std::chrono::seconds>(record.modified);
}

} // namespace

std::string ResolveServedRoot(std::string_view root) {
    const bool absolute =
        (!root.empty() && IsSeparator(root.front())) || (root.size() >= 2 && root[1] == ':');
    std::string resolved;
    if (!absolute) {
        resolved = platform::WorkingDirectory().value_or(".");
        resolved.push_back('/');
    }
    resolved.append(root);
    const char separator = platform::PathSeparator();
    std::replace(resolved.begin(), resolved.end(), '/', separator);
    while (resolved.size() > 1 && resolved.back() == separator) {
        resolved.pop_back();
    }
    return resolved;
}

void ReplyText(http::HttpResponse& response, int status, std::string_view text) {
    response.Reset();
    response.SetStatus(status);
    response.SetContentType("text/plain; charset=utf-8");
    response.SetBody(text);
}

PathVerdict CheckLookupPath(std::string& path) {
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    if (path.find('\0') != std::string::npos) {
        return PathVerdict::Refuse400;
    }
    if (HasParentSegment(path) || EscapesThroughJoin(path)) {
        return PathVerdict::Refuse500;
    }
    return PathVerdict::Serve;
}

FileHandler::FileHandler(Settings settings)
    : settings_(std::move(settings)), servedRoot_(ResolveServedRoot(settings_.root)),
      cache_(settings_.cache) {
    if (settings_.contentTypes == nullptr) {
        settings_.contentTypes = &ContentTypeTable::Shared();
    }
}

void FileHandler::ServeFile(const http::HttpRequest& request, http::HttpResponse& response) {
    ServeFile(request, RawRequestPath(request.target, request.host), response);
}

void FileHandler::ServeFile(const http::HttpRequest& request, std::string_view rawPath,
                            http::HttpResponse& response) {
    // Per-thread scratch: a warm worker thread normalises and joins paths without allocating.
    thread_local std::string normalized;
    thread_local std::string lookup;
    thread_local std::string filePath;

    NormalizeRawRequestPath(rawPath, normalized);
    if (settings_.rewrite) {
        settings_.rewrite(normalized, lookup);
    } else {
        lookup = normalized;
    }
    switch (CheckLookupPath(lookup)) {
    case PathVerdict::Refuse400:
        ReplyText(response, 400, "Are you a hacker?");
        return;
    case PathVerdict::Refuse500:
        ReplyText(response, 500, kInternalError);
        return;
    case PathVerdict::Serve:
        break;
    }

    CachedFile* record = cache_.Lookup(lookup);
    if (record == nullptr) {
        filePath = servedRoot_;
        const std::size_t joinedAt = filePath.size();
        filePath.append(lookup);
        std::replace(filePath.begin() + static_cast<std::ptrdiff_t>(joinedAt), filePath.end(), '/',
                     platform::PathSeparator());
        std::unique_ptr<CachedFile> opened;
        const OpenOutcome outcome = OpenCachedFile(filePath, opened);
        if (outcome == OpenOutcome::Missing || outcome == OpenOutcome::Failed) {
            response.SetStatus(404);
            if (settings_.notFound) {
                settings_.notFound(response);
            }
            return;
        }
        if (outcome == OpenOutcome::Directory) {
            bool found = false;
            std::string indexPath;
            for (const std::string& name : settings_.indexNames) {
                indexPath.assign(filePath).append("/").append(name);
                const OpenOutcome index = OpenCachedFile(indexPath, opened);
                if (index == OpenOutcome::Opened) {
                    found = true;
                    break;
                }
                if (index != OpenOutcome::Missing) {
                    break;
                }
            }
            if (!found) {
                ReplyText(response, 403, "Directory index is forbidden");
                return;
            }
        }
        record = cache_.Insert(lookup, std::move(opened));
    }

    if (NotModified(request, *record)) {
        cache_.GiveBack(*record);
        response.Reset();
        response.SetStatus(304);
        return;
    }
    auto reader = FileReader::Create(cache_, *record);
    if (!reader) {
        ReplyText(response, 500, kInternalError);
        return;
    }
    // Everything is taken from the record before the reader goes: closing it gives the claim
    // back, and a record already out of the table is released with its last claim.
    response.SetHeader("Last-Modified", record->lastModifiedText);
    response.SetSuppressDefaultType();
    response.SetContentType(record->contentType);
    if (request.method == "HEAD") {
        response.ResetBody();
        response.SetSkipBody();
        response.SetContentLength(record->size);
        (*reader)->Close();
    } else {
        response.SetBodyStream(std::move(*reader), record->size);
    }
    response.SetStatus(200);
}

FileHandler::OpenOutcome FileHandler::OpenCachedFile(const std::string& path,
                                                     std::unique_ptr<CachedFile>& record) {
    const auto classify = [](std::error_code error) {
        // A shortage of descriptors that no idle handle could relieve is told apart first, by
        // number: comparing with an errc condition calls into the error's category.
        if (platform::IsDescriptorShortage(error)) {
            return OpenOutcome::Failed;
        }
        return error == std::errc::no_such_file_or_directory ? OpenOutcome::Missing
                                                             : OpenOutcome::Failed;
    };
    // Only paths that miss the cache get here: mostly missing files, for which the probe is
    // the cheaper answer. A found file costs one lookup more, once per cache period.
    if (const std::error_code probed = platform::File::Probe(path)) {
        return classify(probed);
    }
    // Out of descriptors, the cache's idle handles are given back and the open tried again.
    auto file = platform::RetryOnDescriptorShortage([&path] { return platform::File::Open(path); });
    if (!file) {
        return classify(file.Error());
    }
    const auto info = file->Info();
    if (!info) {
        return OpenOutcome::Failed;
    }
    if (info->isDirectory) {
        return OpenOutcome::Directory;
    }
    std::string contentType(settings_.contentTypes->Lookup(ExtensionOf(path)));
    if (contentType.empty()) {
        std::array<char, kSniffBytes> head{};
        std::size_t filled = 0;
        while (filled < head.size()) {
            const auto count = file->ReadAt(static_cast<std::int64_t>(filled),
                                            std::span<char>(head).subspan(filled));
            if (!count) {
                return OpenOutcome::Failed;
            }
            if (*count == 0) {
                break;
            }
            filled += *count;
        }
        contentType = SniffContentType(std::span<const char>(head.data(), filled));
    }
    record = std::make_unique<CachedFile>();
    record->file = std::move(*file);
    record->contentType = std::move(contentType);
    record->size = info->size;
    record->modified = info->modified;
    record->lastModifiedText = http::FormatHttpDate(info->modified);
    record->created = cache_.Now();
    return OpenOutcome::Opened;
}

} // namespace portico::files
