#include "files/RequestPath.hpp"

#include "files/RequestTarget.hpp"
#include "http/Ascii.hpp"

namespace portico::files {

namespace {

constexpr auto npos = std::string::npos;

// Decoding happens before any folding, so an encoded "/", "\" or "." folds like a plain one.
void AppendDecoded(std::string_view raw, std::string& out) {
    std::size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (raw.size() - i < 3) {
            // A "%" too near the end stops decoding: the tail is kept as sent.
            out.append(raw.substr(i));
            return;
        }
        const int high = http::HexValue(raw[i + 1]);
        const int low = http::HexValue(raw[i + 2]);
        if (high < 0 || low < 0) {
            out.push_back('%');
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 3;
    }
}

void CollapseSlashRuns(std::string& path) {
    std::size_t write = 0;
    for (std::size_t read = 0; read < path.size(); ++read) {
        if (path[read] == '/' && write > 0 && path[write - 1] == '/') {
            continue;
        }
        path[write++] = path[read];
    }
    path.resize(write);
}

void ReplaceAll(std::string& path, std::string_view from, std::string_view to) {
    for (auto at = path.find(from); at != npos; at = path.find(from)) {
        path.replace(at, from.size(), to);
    }
}

// The last "/" that stands before `position`, or npos.
std::size_t LastSlashBefore(const std::string& path, std::size_t position) {
    return position == 0 ? npos : path.rfind('/', position - 1);
}

void RemoveParentSegments(std::string& path) {
    for (auto at = path.find("/../"); at != npos; at = path.find("/../")) {
        const auto slash = LastSlashBefore(path, at);
        const std::size_t from = slash == npos ? 0 : slash;
        path.erase(from, at + 3 - from);
    }
}

// A path ending in "/.." or "\.." keeps everything up to its last "/" before that ending.
void CutTrailingParent(std::string& path, std::string_view ending) {
    if (path.size() < ending.size() || path.compare(path.size() - 3, 3, ending) != 0) {
        return;
    }
    const auto slash = LastSlashBefore(path, path.size() - 3);
    if (slash == npos) {
        path.assign(1, '/');
    } else {
        path.resize(slash + 1);
    }
}

void FoldBackslashForms(std::string& path) {
    ReplaceAll(path, "\\.\\", "\\");
    for (auto at = path.find("/..\\"); at != npos; at = path.find("/..\\")) {
        const auto slash = LastSlashBefore(path, at);
        const std::size_t keep = slash == npos ? 1 : slash + 1;
        path.erase(keep, at + 4 - keep);
    }
    for (auto at = path.find("\\..\\"); at != npos; at = path.find("\\..\\")) {
        const auto slash = LastSlashBefore(path, at);
        const std::size_t keep = slash == npos ? 0 : slash;
        path.erase(keep, at + 3 - keep);
    }
    CutTrailingParent(path, "\\..");
}

// Each folding step of NormalizeRawRequestPath needs a "\\", a "//" or a "/." to act on; most
// paths hold none, and one pass over them settles it.
bool NeedsFolding(std::string_view path) {
    char previous = '\0';
    for (const char c : path) {
        if (c == '\\' || (previous == '/' && (c == '/' || c == '.'))) {
            return true;
        }
        previous = c;
    }
    return false;
}

} // namespace

void NormalizeRequestPath(std::string_view target, std::string_view hostHeader, std::string& out) {
    NormalizeRawRequestPath(RawRequestPath(target, hostHeader), out);
}

void NormalizeRawRequestPath(std::string_view raw, std::string& out) {
    out.clear();
    // A drive-letter form ("C:...") is left without a leading slash, as it was sent.
    const bool keepAsSent =
        (!raw.empty() && raw.front() == '/') || (raw.size() >= 3 && raw[1] == ':');
    if (!keepAsSent) {
        out.push_back('/');
    }
    if (raw.find('%') == std::string_view::npos) {
        out.append(raw);
    } else {
        AppendDecoded(raw, out);
    }
    if (NeedsFolding(out)) {
        CollapseSlashRuns(out);
        ReplaceAll(out, "/./", "/");
        RemoveParentSegments(out);
        CutTrailingParent(out, "/..");
        FoldBackslashForms(out);
    }
    if (out.empty()) {
        out.push_back('/');
    }
}

std::string NormalizeRequestPath(std::string_view target, std::string_view hostHeader) {
    std::string out;
    NormalizeRequestPath(target, hostHeader, out);
    return out;
}

} // namespace portico::files
