/*
 * Checks how a table from file extensions to content types combines its built-in rows with pairs
 * delivered by a source. A source is a callback that receives a sink and pushes extension and
 * value pairs into it; here it is a fixed list, a mime.types file or a lambda that counts its
 * runs. Lookups mostly go through one row-driven helper, which compares the answer with an
 * expected string and treats an empty string as "no type". The last test has eight threads ask the
 * same table at once and expects a single run of the source.
 */
#include "files/ContentTypeTable.hpp"

#include "platform/RegisteredTypes.hpp"
#include "support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace portico::files {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The list is moved into the returned closure, so the source owns its pairs and still works after
// the caller's temporary is gone, whenever the table runs it. Pairs reach the sink in list order,
// and the overlay test relies on that where two names differ only in letter case.
ContentTypeTable::Source FromPairs(Pairs pairs) {
    return [pairs = std::move(pairs)](const platform::RegisteredTypeSink& sink) {
        for (const auto& [extension, value] : pairs) {
            sink(extension, value);
        }
    };
}

struct LookupCase {
    const char* name;
    std::string extension;
    std::string expected;
};

void CheckLookups(ContentTypeTable& table, const std::vector<LookupCase>& cases) {
    for (const auto& row : cases) {
        // Names the row in a failure message; since the check below is an EXPECT, the remaining
        // rows still run.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(table.Lookup(row.extension), row.expected);
    }
}

TEST(ContentTypeTableTest, BuiltInRowsAndLetterCase) {
    // An empty source leaves just the built-in rows to answer.
    ContentTypeTable table(FromPairs({}));
    // Keys include the leading dot, so "html" misses while ".HTML" is found by its lower-case
    // form.
    CheckLookups(table, {
                            {".avif", ".avif", "image/avif"},
                            {".css", ".css", "text/css; charset=utf-8"},
                            {".gif", ".gif", "image/gif"},
                            {".htm", ".htm", "text/html; charset=utf-8"},
                            {".html", ".html", "text/html; charset=utf-8"},
                            {".jpeg", ".jpeg", "image/jpeg"},
                            {".jpg", ".jpg", "image/jpeg"},
                            {".js", ".js", "text/javascript; charset=utf-8"},
                            {".json", ".json", "application/json"},
                            {".mjs", ".mjs", "text/javascript; charset=utf-8"},
                            {".pdf", ".pdf", "application/pdf"},
                            {".png", ".png", "image/png"},
                            {".svg", ".svg", "image/svg+xml"},
                            {".wasm", ".wasm", "application/wasm"},
                            {".webp", ".webp", "image/webp"},
                            {".xml", ".xml", "text/xml; charset=utf-8"},
                            {"upper case", ".HTML", "text/html; charset=utf-8"},
                            {"mixed case", ".Js", "text/javascript; charset=utf-8"},
                            {"no row", ".txt", ""},
                            {"no extension", "", ""},
                            {"only a dot", ".", ""},
                            {"without the dot", "html", ""},
                        });
}

TEST(ContentTypeTableTest, RegisteredTypesOverlayTheBuiltInRows) {
    // Order and spelling both count here. ".Bin" and ".BIN" fold to the same lower-case name, so
    // the later pair answers ".bin", while a lookup of ".Bin" still finds its own value by exact
    // spelling. Pairs with a malformed value or an unusable name are dropped one by one without
    // stopping the rest.
    ContentTypeTable table(FromPairs({
        {".txt", "text/plain"},
        {".js", "text/plain"},
        {".mjs", "application/javascript"},
        {".htm", "text/html; charset=windows-1252"},
        {".csv", "Text/CSV"},
        {".md", "text/markdown; variant=gfm"},
        {".ini", "text/plain; charset=\"\""},
        {".Bin", "Application/Octet-Stream"},
        {".BIN", "application/x-later"},
        {".bad", "text/plain; a=1; a=2"},
        {".worse", "not a type"},
        {"nodot", "text/x-nodot"},
        {".", "text/x-dot"},
        {".ÄXT", "application/x-umlaut"},
    }));
    // A charset is added when the value starts with exactly "text/" and carries no usable charset:
    // "text/markdown; variant=gfm" gains "; charset=utf-8" at its end, an empty charset is
    // replaced, and "Text/CSV" passes through untouched.
    CheckLookups(table,
                 {
                     {"text gets utf-8", ".txt", "text/plain; charset=utf-8"},
                     {"plain .js ignored", ".js", "text/javascript; charset=utf-8"},
                     {"other .js type taken", ".mjs", "application/javascript"},
                     {"charset kept as written", ".htm", "text/html; charset=windows-1252"},
                     {"not text/ exactly: kept", ".csv", "Text/CSV"},
                     {"other parameters kept", ".md", "text/markdown; variant=gfm; charset=utf-8"},
                     {"empty charset replaced", ".ini", "text/plain; charset=utf-8"},
                     {"exact spelling", ".Bin", "Application/Octet-Stream"},
                     {"later name wins lower case", ".bin", "application/x-later"},
                     {"repeated parameter skipped", ".bad", ""},
                     {"no media type skipped", ".worse", ""},
                     {"name without dot skipped", "nodot", ""},
                     {"name too short skipped", ".", ""},
                     {"unicode lower case", ".äxt", "application/x-umlaut"},
                     {"unicode upper case", ".ÄXT", "application/x-umlaut"},
                 });
}

TEST(ContentTypeTableTest, JsTextPlainRuleIsExact) {
    ContentTypeTable table(FromPairs({
        {".js", "text/plain; charset=utf-8"},
        {".JS", "text/plain"},
    }));
    // Only ".js" in this spelling is protected; ".JS" lands in the lower-case map.
    EXPECT_EQ(table.Lookup(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(table.Lookup(".JS"), "text/plain; charset=utf-8");
    // No row is spelled ".Js", so the lookup falls back to ".js" in the lower-case map, where the
    // ".JS" pair has replaced the built-in value. An exact ".js" does not get that far.
    EXPECT_EQ(table.Lookup(".Js"), "text/plain; charset=utf-8");
}

TEST(ContentTypeTableTest, ReadsAMimeTypesFile) {
    testing::TempFolder folder;
    // The text mixes a comment line, a blank line, a run of tabs, a trailing comment before a CRLF
    // ending, and a type without extensions, which must yield no pair.
    folder.Write("mime.types", "# comment line\n"
                               "\n"
                               "text/plain\t\ttxt text\n"
                               "application/x-demo demo # trailing comment\r\n"
                               "image/svg+xml svg svgz\n"
                               "application/no-extensions\n");
    Pairs seen;
    platform::ForEachTypeInMimeTypesFile(
        (folder.Path() / "mime.types").string(),
        [&seen](std::string_view extension, std::string_view value) {
            // The pairs hold strings, so the views are copied and the list can be compared after
            // the call.
            seen.emplace_back(extension, value);
        });
    // One pair for each extension, in file order, with the dot put in front. The values are still
    // as written; adding a charset is the table's work, as the ".TEXT" lookup below shows.
    const Pairs expected = {{".txt", "text/plain"},
                            {".text", "text/plain"},
                            {".demo", "application/x-demo"},
                            {".svg", "image/svg+xml"},
                            {".svgz", "image/svg+xml"}};
    EXPECT_EQ(seen, expected);

    const std::string path = (folder.Path() / "mime.types").string();
    ContentTypeTable table([path](const platform::RegisteredTypeSink& sink) {
        platform::ForEachTypeInMimeTypesFile(path, sink);
    });
    CheckLookups(table, {
                            {"overlay", ".TEXT", "text/plain; charset=utf-8"},
                            {"new extension", ".demo", "application/x-demo"},
                            {"built-in kept", ".png", "image/png"},
                        });
}

TEST(ContentTypeTableTest, MissingMimeTypesFileLeavesTheBuiltInRows) {
    testing::TempFolder folder;
    int pairs = 0;
    // A file that cannot be found behaves like an empty one: the sink is not called and nothing is
    // thrown.
    platform::ForEachTypeInMimeTypesFile((folder.Path() / "absent").string(),
                                         [&pairs](std::string_view, std::string_view) { ++pairs; });
    EXPECT_EQ(pairs, 0);
}

TEST(ContentTypeTableTest, BuildsOnceWhileManyLookUp) {
    // Atomic because the source may run on whichever thread asks first.
    std::atomic<int> builds{0};
    ContentTypeTable table([&builds](const platform::RegisteredTypeSink& sink) {
        ++builds;
        sink(".demo", "application/x-demo");
    });
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&table, &answered] {
            if (table.Lookup(".demo") == "application/x-demo") {
                ++answered;
            }
        });
    }
    for (auto& thread : threads) {
        // The threads use the table and the counters by reference, so they must end before these
        // leave scope; joining also makes both counts final.
        thread.join();
    }
    EXPECT_EQ(builds.load(), 1);
    // Eight right answers show that threads arriving during the build waited for the finished
    // table instead of seeing a miss.
    EXPECT_EQ(answered.load(), 8);
}

} // namespace
} // namespace portico::files
