/*
 * Checks the conversion between time points and the fixed-length HTTP date text in both
 * directions. Formatting is tested through the form that returns a string and the form that fills
 * a caller's array, against one table. Parsing is tested with accepted and refused spellings, and
 * a final round trip ties the two directions together.
 */
#include "http/HttpDate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace portico::http {
namespace {

using namespace std::chrono;

TEST(HttpDateTest, FormatsImfFixdateInUtc) {
    struct Case {
        const char* name;
        system_clock::time_point time;
        const char* expected;
    };
    // The fraction row sits 1 ms before the year 2000, so rounding up would change the day, month
    // and year as well as the seconds.
    const Case cases[] = {
        {"example date", sys_days{1994y / November / 6} + 8h + 49min + 37s,
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"epoch", system_clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"fraction dropped, not rounded",
         sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms,
         "Fri, 31 Dec 1999 23:59:59 GMT"},
        {"leap day", sys_days{2024y / February / 29} + 12h + 5min + 9s,
         "Thu, 29 Feb 2024 12:05:09 GMT"},
        {"another month and day name", sys_days{2031y / September / 7},
         "Sun, 07 Sep 2031 00:00:00 GMT"},
        {"before 1970", sys_days{1969y / July / 20} + 20h + 17min + 40s,
         "Sun, 20 Jul 1969 20:17:40 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatHttpDate(c.time), c.expected);
        // The allocation-free form the date cache uses writes the same bytes.
        std::array<char, kHttpDateLength> text{};
        FormatHttpDate(c.time, text);
        // The array holds exactly the 29 characters of a date such as "Sun, 06 Nov 1994 08:49:37
        // GMT" and no terminating zero, so the length has to be passed along.
        EXPECT_EQ(std::string(text.data(), text.size()), c.expected);
    }
}

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<sys_seconds> expected;
};

TEST(HttpDateTest, ParsesOnlyImfFixdate) {
    const sys_seconds nov6 = sys_days{1994y / November / 6} + 8h + 49min + 37s;
    // A day name has to be a real one but need not fit the date: "Mon" is accepted for a Sunday,
    // "Sux" is not. The day of the month is checked against the calendar, so 29 February passes
    // for 2024 and fails for 2023.
    const std::vector<ParseCase> cases = {
        {"exact", "Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"names in any case", "sUN, 06 nOV 1994 08:49:37 GMT", nov6},
        {"day name not checked", "Mon, 06 Nov 1994 08:49:37 GMT", nov6},
        {"leap day", "Thu, 29 Feb 2024 00:00:00 GMT", sys_days{2024y / February / 29}},
        {"no such day", "Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"unknown month", "Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        {"unknown day name", "Sux, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"older form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"asctime form", "Sun Nov  6 08:49:37 1994", std::nullopt},
        {"sign in a number", "Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"trailing byte", "Sun, 06 Nov 1994 08:49:37 GMTX", std::nullopt},
        {"not a date", "yesterday", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ParseHttpDate(row.text), row.expected);
    }
}

TEST(HttpDateTest, FormattedTextParsesBack) {
    const auto instant = sys_days{2031y / July / 4} + 13h + 5min + 9s + 250ms;
    // Text carries whole seconds, so 13:05:09.250 comes back as 13:05:09. Comparing with the
    // unfloored instant would fail by 250 ms.
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(instant)), floor<seconds>(instant));
}

} // namespace
} // namespace portico::http
