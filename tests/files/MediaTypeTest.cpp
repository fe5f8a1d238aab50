/*
 * Checks the parser for media types with parameters, mostly by formatting each result again and
 * comparing the text. A round trip shows both what was understood and how it is normalised: names
 * in lower case, single blanks after semicolons, quotes only where a value needs them. Malformed
 * input must give no result at all, not a partial one. A second test covers finding a parameter by
 * name.
 */
#include "files/MediaType.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portico::files {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    bool parses;
    std::string formatted; // FormatMediaType of the result, when it parses
};

TEST(MediaTypeTest, ParsesOrRefuses) {
    // A value may be split into numbered sections, which must start at 0 without gaps, repeats or
    // leading zeros but may come in any order. A star after the number marks percent escapes:
    // "t*0*=''%41; t*1*=%42; t*2=C" joins A, B and C into "t=ABC". A decoded value with a blank is
    // written back in quotes, and one outside ASCII goes back to the extended form.
    const std::vector<ParseCase> cases = {
        {"type and subtype", "text/plain", true, "text/plain"},
        {"lower-cased", "Text/HTML", true, "text/html"},
        {"type alone", "application", true, "application"},
        {"parameter", "text/html; charset=windows-1252", true, "text/html; charset=windows-1252"},
        {"blanks around", " text/html ;charset = x ", true, "text/html; charset=x"},
        {"quoted value", "a/b; x=\"one two\"", true, "a/b; x=\"one two\""},
        {"quoted escapes", "a/b; x=\"a\\\"b\"", true, "a/b; x=\"a\\\"b\""},
        {"extended value", "a/b; title*=us-ascii'en-us'This%20is", true, "a/b; title=\"This is\""},
        {"extended non-ascii value", "a/b; t*=utf-8''%C3%A9", true, "a/b; t*=utf-8''%C3%A9"},
        {"continuations", "a/b; t*0=\"ab\"; t*1=cd", true, "a/b; t=abcd"},
        {"extended continuations", "a/b; t*0*=''%41; t*1*=%42; t*2=C", true, "a/b; t=ABC"},
        {"continuations out of order", "a/b; t*1=cd; t*0=ab", true, "a/b; t=abcd"},
        {"empty", "", false, ""},
        {"subtype missing", "text/", false, ""},
        {"special in type", "te(xt/plain", false, ""},
        {"second slash", "text/plain/x", false, ""},
        {"blank inside", "text/pl ain", false, ""},
        {"trailing semicolon", "text/plain;", false, ""},
        {"parameter without value", "text/plain; charset", false, ""},
        {"parameter with empty value", "text/plain; charset=", false, ""},
        {"unclosed quote", "text/plain; x=\"abc", false, ""},
        {"repeated parameter", "text/plain; a=1; A=2", false, ""},
        {"plain and extended", "a/b; t=1; t*=''x", false, ""},
        {"repeated section", "a/b; t*0=a; t*0=b", false, ""},
        {"gap in sections", "a/b; t*0=a; t*2=b", false, ""},
        {"leading zero section", "a/b; t*01=a", false, ""},
        {"extended without quotes", "a/b; t*=abc", false, ""},
        {"extended bad escape", "a/b; t*=''%4", false, ""},
        {"extended quoted", "a/b; t*=\"''x\"", false, ""},
        {"control byte", "text/plain\x01", false, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto parsed = ParseMediaType(row.text);
        // An ASSERT, so a wrong verdict ends the test here and the rows after it do not run.
        ASSERT_EQ(parsed.has_value(), row.parses);
        if (parsed) {
            EXPECT_EQ(FormatMediaType(*parsed), row.formatted);
        }
    }
}

TEST(MediaTypeTest, FindsParametersByLowerCaseName) {
    const auto parsed = ParseMediaType("text/html; CharSet=UTF-8; level=1");
    ASSERT_TRUE(parsed);
    ASSERT_NE(parsed->Find("charset"), nullptr);
    EXPECT_EQ(parsed->Find("charset")->value, "UTF-8");
    // Names are stored in lower case and compared exactly, so asking with the spelling of the
    // input finds nothing. The value above keeps its letter case.
    EXPECT_EQ(parsed->Find("CharSet"), nullptr);
    EXPECT_EQ(parsed->Find("missing"), nullptr);
}

} // namespace
} // namespace portico::files
