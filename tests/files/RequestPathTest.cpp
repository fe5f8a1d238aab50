/*
 * Checks how a request target becomes the path a static route looks up: normalization first, then
 * the route's rewrite, then a verdict on whether the result may be served. The table tests pin
 * exact results, for single steps and, through LookedUpPath, for the whole chain. The last test
 * builds targets out of a few pieces and asks StaysInsideRoot, a separate small model of walking a
 * path, whether a servable one climbs out of the root.
 */
#include "files/RequestPath.hpp"

#include "files/FileHandler.hpp"
#include "web/StaticRoute.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::files {
namespace {

struct NormalizeCase {
    const char* name;
    std::string target;
    // The absolute-form rows leave this empty, because there the target carries its own host and
    // port.
    std::string host;
    std::string expected;
};

TEST(RequestPathTest, NormalizesTargets) {
    const std::string host = "127.0.0.1:5500";
    // Decoding runs once and before dot segments are folded: "/%2e%2e/%2E%2E/secret" becomes
    // "/../../secret" and then "/secret", while "/%252e%252e/x" stops at "/%2e%2e/x". Folding also
    // honours backslashes: "/x/a\..\b" loses "/a\..", which leaves "/x\b".
    const std::vector<NormalizeCase> cases = {
        {"root", "/", host, "/"},
        {"empty target", "", host, "/"},
        {"no leading slash", "a/b", host, "/a/b"},
        {"query and fragment cut", "/index.html?v=2#top", host, "/index.html"},
        {"fragment before query", "/a#b?c", host, "/a"},
        {"percent blank", "/a%20b.html", host, "/a b.html"},
        {"plus stays", "/a+b.html", host, "/a+b.html"},
        {"hex either case", "/%41%4a%4A", host, "/AJJ"},
        {"percent at end", "/50%", host, "/50%"},
        {"percent one byte left", "/a%2", host, "/a%2"},
        {"percent not hex", "/a%zz", host, "/a%zz"},
        {"percent then escape", "/%%41", host, "/%A"},
        {"decoded once only", "/%252e%252e/x", host, "/%2e%2e/x"},
        {"slash runs", "//css///site.css", host, "/css/site.css"},
        {"encoded slash", "/css%2Fsite.css", host, "/css/site.css"},
        {"dot segment", "/x/./y.css", host, "/x/y.css"},
        {"repeated dot segments", "/././a", host, "/a"},
        {"parent segment", "/x/../y.css", host, "/y.css"},
        {"parent above root", "/../../etc/passwd", host, "/etc/passwd"},
        {"encoded parent", "/%2e%2e/%2E%2E/secret", host, "/secret"},
        {"trailing parent", "/a/b/..", host, "/a/"},
        {"only parent", "/..", host, "/"},
        {"backslash dot", "/a\\.\\b", host, "/a\\b"},
        {"slash parent backslash", "/a/..\\b", host, "/b"},
        {"backslash parent", "/x/a\\..\\b", host, "/x\\b"},
        {"encoded backslash parent", "/a/%2e%2e%5csecret", host, "/secret"},
        {"trailing backslash parent", "/x/a\\..", host, "/x/"},
        {"trailing backslash parent at root", "/a\\..", host, "/"},
        {"drive letter form kept", "C:\\x", host, "C:\\x"},
        {"absolute form", "http://127.0.0.1:5500/nothing", "", "/nothing"},
        {"absolute form without path", "http://127.0.0.1:5500", "", "/"},
        {"control byte", "/a\tb.html", host, "/"},
        {"malformed host", "/a.html", "127.0.0.1:x", "/"},
    };
    // Not empty at the start and shared by all rows, so a call that appended instead of replacing
    // would fail.
    std::string out = "left over";
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        NormalizeRequestPath(row.target, row.host, out);
        EXPECT_EQ(out, row.expected);
        // The overload that returns a string must agree with the one that fills `out`.
        EXPECT_EQ(NormalizeRequestPath(row.target, row.host), row.expected);
    }
}

// What the static route over "/" makes of a target, as ServeFile looks it up.
struct LookupCase {
    const char* name;
    std::string target;
    std::string expected; // the looked-up path, or "400" / "500"
};

std::string LookedUpPath(std::string_view target) {
    static const web::StaticRouteParameters parameters =
        web::NormalizeStaticRegistration("/", "./");
    std::string rewritten;
    // The rewrite expects a normalized path, so the order of these two calls matters.
    web::StaticPathRewrite(parameters, NormalizeRequestPath(target, "127.0.0.1:5500"), rewritten);
    // The check also edits `rewritten`, so the string is returned only after it: "/main.js" leaves
    // the rewrite as "/main.js/" and is looked up as "/main.js", and "/" ends up empty.
    switch (CheckLookupPath(rewritten)) {
    case PathVerdict::Refuse400:
        return "400";
    case PathVerdict::Refuse500:
        return "500";
    case PathVerdict::Serve:
        break;
    }
    return rewritten;
}

TEST(RequestPathTest, StaticRouteLooksUpTargets) {
    // A zero byte gives 400, while a ".." that folding could not remove gives 500. "C:\x" has no
    // leading slash, so dropping the one-byte prefix "/" takes its "C" instead, and the lookup is
    // "/:\x".
    const std::vector<LookupCase> cases = {
        {"root is the empty path", "/", ""},
        {"file", "/main.js", "/main.js"},
        {"file with trailing slash", "/main.js/", "/main.js"},
        {"folder without slash", "/docs", "/docs"},
        {"folder with slashes", "/docs//", "/docs"},
        {"letter case kept", "/INDEX.HTML", "/INDEX.HTML"},
        {"zero byte", "/%00", "400"},
        {"zero byte inside", "/a%00b", "400"},
        {"parent left after folding", "/..\\..", "500"},
        {"encoded parent left after folding", "/..%5C..", "500"},
        {"parent between backslashes", "/a\\..\\", ""},
        {"parent after backslash at end", "/x\\..", ""},
        {"drive form loses its first byte", "C:\\x", "/:\\x"},
        {"dot drive form cannot climb", ".:/..\\/secret", "/secret"},
        {"dot drive form alone", ".:/..\\", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LookedUpPath(row.target), row.expected);
    }
}

struct RegistrationCase {
    const char* name;
    std::string prefix;
    std::string root;
    std::string expectedPrefix;
    std::string expectedRoot;
    // Set when the prefix ends in "*"; the star itself is not kept in the stored prefix.
    bool star;
    bool rootFlag;
};

TEST(RequestPathTest, StaticRegistrationIsNormalized) {
    const std::vector<RegistrationCase> cases = {
        {"the program's route", "/", "./", "/", ".", false, true},
        {"empty values", "", "", "/", ".", false, true},
        {"no leading slash, upper case", "Docs", "site", "/docs", "site", false, false},
        {"trailing slash", "/docs/", "site/", "/docs", "site", false, false},
        {"star alone", "/*", ".", "/", ".", true, false},
        {"star inside", "/static/*", ".", "/static", ".", true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto parameters = web::NormalizeStaticRegistration(row.prefix, row.root);
        EXPECT_EQ(parameters.prefix, row.expectedPrefix);
        EXPECT_EQ(parameters.root, row.expectedRoot);
        EXPECT_EQ(parameters.star, row.star);
        EXPECT_EQ(parameters.rootFlag, row.rootFlag);
    }
}

struct RewriteCase {
    const char* name;
    std::string prefix;
    std::string path;
    std::string expected;
};

TEST(RequestPathTest, StaticPathRewriteDropsThePrefix) {
    const std::vector<RewriteCase> cases = {
        {"root", "/", "/", "/"},
        {"file", "/", "/main.js", "/main.js/"},
        {"folder", "/", "/docs/", "/docs/"},
        {"longer prefix", "/static", "/static/app.js", "/app.js/"},
        {"path shorter than prefix", "/static", "/st", "/st"},
        {"starred prefix", "/static/*", "/static/app.js", "/"},
        {"starred prefix, other path", "/static/*", "/public/app.js", "/app.js/"},
    };
    std::string out;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        web::StaticPathRewrite(web::NormalizeStaticRegistration(row.prefix, "."), row.path, out);
        EXPECT_EQ(out, row.expected);
    }
}

// Follows `path` appended to a root that ends in "/." the way a file system would, with the
// given separators; false when it climbs above the root at any point.
bool StaysInsideRoot(std::string_view path, std::string_view separators) {
    // The dot matters for paths without a leading slash: "./x" joins to "../x" and so climbs,
    // while "/x" gives the names "." and "x".
    const std::string joined = "." + std::string(path);
    int depth = 0;
    std::size_t start = 0;
    while (start <= joined.size()) {
        auto end = joined.find_first_of(separators, start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        const std::string_view name(joined.data() + start, end - start);
        if (name == "..") {
            // Tested at each name, not at the end, so "/../a" fails although its final depth would
            // be 0.
            if (--depth < 0) {
                return false;
            }
        } else if (!name.empty() && name != ".") {
            ++depth;
        }
        // With no separator left, `end` is the size and `start` lands one past it, which ends the
        // loop.
        start = end + 1;
    }
    return true;
}

// Every target built from these pieces, up to five of them, either is refused or names a
// path inside the served root, under both the Linux and the Windows reading of separators,
// with the static rewrite and with none.
TEST(RequestPathTest, NoTargetClimbsAboveTheRoot) {
    // Eleven pieces in lengths one to five give 11 + 121 + 1331 + 14641 + 161051 = 177155 targets,
    // each tried with and without the rewrite.
    const std::vector<std::string> pieces = {"/",   "\\",  ".", "..", "%2e",   "%2f",
                                             "%5c", "%25", "a", ":",  "%2E%2E"};
    const auto parameters = web::NormalizeStaticRegistration("/", ".");
    // Indexes into `pieces`, counted up like a base-11 number whose lowest digit comes first.
    std::vector<std::size_t> digits(5, 0);
    std::string target;
    std::string normalized;
    std::string lookup;
    std::size_t checked = 0;
    for (std::size_t length = 1; length <= digits.size(); ++length) {
        std::fill(digits.begin(), digits.end(), 0);
        for (;;) {
            target.clear();
            for (std::size_t i = 0; i < length; ++i) {
                target += pieces[digits[i]];
            }
            NormalizeRequestPath(target, "127.0.0.1", normalized);
            for (const bool rewrite : {true, false}) {
                if (rewrite) {
                    web::StaticPathRewrite(parameters, normalized, lookup);
                } else {
                    // A copy, because CheckLookupPath may change the string it is given.
                    lookup = normalized;
                }
                if (CheckLookupPath(lookup) != PathVerdict::Serve) {
                    continue;
                }
                ++checked;
                ASSERT_TRUE(StaysInsideRoot(lookup, "/")) << target << " -> " << lookup;
                // Neither reading covers the other: "/a\..\.." climbs only when backslashes
                // separate, "/a\b/../.." only when they do not.
                ASSERT_TRUE(StaysInsideRoot(lookup, "/\\")) << target << " -> " << lookup;
            }
            std::size_t position = 0;
            // Adds one to the number: a digit that reaches 11 goes back to 0 and carries into the
            // next.
            while (position < length && ++digits[position] == pieces.size()) {
                digits[position++] = 0;
            }
            // A carry out of the last digit means every combination of this length has been tried.
            if (position == length) {
                break;
            }
        }
    }
    // Keeps the test from passing merely because nearly everything was refused.
    EXPECT_GT(checked, 100000U);
}

} // namespace
} // namespace portico::files
