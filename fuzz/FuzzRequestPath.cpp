// Request paths from target and Host to the file that would be opened: the raw path, its
// normalisation, the static route's rewrite and the lookup check, then the join to the served
// root, read the Linux way and the Windows way (with the Win32 name rules, which are plain
// functions and run here natively).
//
// Input: the request target, then optionally "\n" and the Host value, then optionally "\n" and
// a static route prefix (the program registers "/").
//
// Property: a path the checks let through, joined to the root, never climbs above it.

#include "files/FileHandler.hpp"
#include "files/RequestPath.hpp"
#include "files/RequestTarget.hpp"
#include "platform/windows/FilePathRules.hpp"
#include "web/StaticRoute.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"

namespace {

using namespace portico;
using fuzz::Expect;
using fuzz::Fail;

// What ResolveServedRoot makes of the program's root "." in a folder of each system.
constexpr std::string_view kLinuxRoot = "/srv/site/.";
constexpr std::string_view kWindowsRoot = "C:\\srv\\site\\.";

bool IsSeparator(char c, bool windows) {
    return c == '/' || (windows && c == '\\');
}

// Resolves the joined path name by name as the system does: "." stays, ".." goes up, empty
// names (separator runs) are nothing. Fails when, after the root's own names, the walk stands
// above the root.
void CheckStaysUnderRoot(std::string_view root, std::string_view joined, bool windows) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= joined.size(); ++i) {
        if (i == joined.size() || IsSeparator(joined[i], windows)) {
            names.push_back(joined.substr(start, i - start));
            start = i + 1;
        }
    }
    std::size_t rootNames = 0;
    int rootDepth = 0;
    for (std::size_t i = 0; i <= root.size(); ++i) {
        if (i == root.size() || IsSeparator(root[i], windows)) {
            ++rootNames;
        }
    }
    // The root's own names are walked first; its last name may run on into the joined part.
    int depth = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        if (name == "..") {
            --depth;
        } else if (!name.empty() && name != "." && !(windows && i == 0)) {
            ++depth; // a drive letter ("C:") is where the walk starts, not a name below it
        }
        if (i + 2 == rootNames) {
            rootDepth = depth;
        }
        if (i + 1 >= rootNames && depth < rootDepth) {
            Fail(windows ? "the Windows path climbs above the root"
                         : "the Linux path climbs above the root",
                 joined);
        }
    }
}

// The strict conversion the Windows build applies before opening: ill-formed UTF-8 opens
// nothing. Code points are kept whole; the name rules only look at characters below U+0100.
std::optional<std::wstring> Wide(std::string_view utf8) {
    std::wstring wide;
    while (!utf8.empty()) {
        const fuzz::Utf8Char decoded = fuzz::DecodeUtf8(utf8);
        if (decoded.length == 0) {
            return std::nullopt;
        }
        wide.push_back(static_cast<wchar_t>(decoded.codePoint));
        utf8.remove_prefix(decoded.length);
    }
    return wide;
}

bool Contains(std::string_view outer, std::string_view inner) {
    return inner.empty() || (inner.data() >= outer.data() &&
                             inner.data() + inner.size() <= outer.data() + outer.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto take = [&input]() {
        const std::size_t end = input.find('\n');
        const std::string_view part = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        return part;
    };
    const std::string_view target = take();
    const std::string_view host = take();
    const std::string_view prefix = input.empty() ? std::string_view("/") : take();

    const std::string_view raw = files::RawRequestPath(target, host);
    // An absolute-form target without a path names "/", which the reader supplies itself.
    Expect(Contains(target, raw) || raw == "/", "the raw path is no part of the target", raw);

    const std::string normalized = files::NormalizeRequestPath(target, host);
    Expect(!normalized.empty(), "an empty normalised path");

    const web::StaticRouteParameters route = web::NormalizeStaticRegistration(prefix, "./");
    std::string lookup;
    web::StaticPathRewrite(route, normalized, lookup);
    Expect(!lookup.empty() && lookup.front() == '/', "a rewritten path without its slash", lookup);

    if (files::CheckLookupPath(lookup) != files::PathVerdict::Serve) {
        return 0;
    }
    Expect(lookup.find('\0') == std::string::npos, "a zero byte passed the check");

    // The file handler joins the lookup path to the served root as a string.
    CheckStaysUnderRoot(kLinuxRoot, std::string(kLinuxRoot) + lookup, false);

    std::string windowsPath(kWindowsRoot);
    for (const char c : lookup) {
        windowsPath.push_back(c == '/' ? '\\' : c);
    }
    const std::optional<std::wstring> wide = Wide(windowsPath);
    if (wide && platform::IsLiteralWin32Path(*wide)) {
        CheckStaysUnderRoot(kWindowsRoot, windowsPath, true);
    }
    // The name rules on their own, over whatever the target spells.
    if (const auto wideTarget = Wide(target)) {
        if (platform::IsLiteralWin32Path(*wideTarget)) {
            const std::wstring_view path = *wideTarget;
            Expect(path.find(L'\0') == std::wstring_view::npos, "a literal path with a zero");
            Expect(path.find(L':', 2) == std::wstring_view::npos, "a literal path with a stream");
        }
    }
    return 0;
}
