/*
 * Converts between clock readings and the fixed-width HTTP date text, in UTC and whole seconds.
 * Writing splits the instant into a calendar day and a time of day, then puts each field at its
 * own offset; reading checks the separators at those same offsets before it looks at any field.
 * Both directions share the name tables, so a layout change has to be made in both.
 */
#include "http/HttpDate.hpp"

#include "http/Ascii.hpp"

#include <array>

namespace portico::http {

namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding() counts from Sunday as 0 and indexes this table
// directly.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs a value below 100, as a larger one would push the tens character past '9'; 7 becomes "07".
void PutTwoDigits(char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

template <std::size_t N>
std::optional<unsigned> FindName(std::string_view text,
                                 const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (EqualsIgnoringCase(text, names[i])) {
            return static_cast<unsigned>(i);
        }
    }
    return std::nullopt;
}

// Has no overflow check, so it relies on callers passing short fields, here four characters at
// most. Signs and blanks are refused.
std::optional<int> ReadDigits(std::string_view text) {
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

void FormatHttpDate(system_clock::time_point instant, std::span<char, kHttpDateLength> out) {
    // The calendar arithmetic of <chrono> is pure and allocation-free, unlike gmtime, and it
    // does not consult the machine's time zone.
    const auto secondsSinceEpoch = floor<seconds>(instant);
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
    // before the epoch is day -1 at 23:59:59.
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day date{day};
    const hh_mm_ss time{secondsSinceEpoch - day};
    // A clock reading holds the years 1677 to 2262; the guard only keeps the text four digits.
    const int yearValue = static_cast<int>(date.year());
    const auto yearDigits = static_cast<unsigned>(yearValue < 0 ? 0 : yearValue % 10000);

    char* at = out.data();
    // Copying into the span adds no terminating null, so the text is exactly its 29 characters.
    kDayNames[weekday{day}.c_encoding()].copy(at, 3);
    at[3] = ',';
    at[4] = ' ';
    PutTwoDigits(at + 5, static_cast<unsigned>(date.day()));
    at[7] = ' ';
    kMonthNames[static_cast<unsigned>(date.month()) - 1].copy(at + 8, 3);
    at[11] = ' ';
    PutTwoDigits(at + 12, yearDigits / 100);
    PutTwoDigits(at + 14, yearDigits % 100);
    at[16] = ' ';
    PutTwoDigits(at + 17, static_cast<unsigned>(time.hours().count()));
    at[19] = ':';
    PutTwoDigits(at + 20, static_cast<unsigned>(time.minutes().count()));
    at[22] = ':';
    PutTwoDigits(at + 23, static_cast<unsigned>(time.seconds().count()));
    std::string_view(" GMT").copy(at + 25, 4);
}

std::string FormatHttpDate(system_clock::time_point instant) {
    // Sized up front because the span overload writes into existing characters and cannot grow the
    // string.
    std::string out(kHttpDateLength, '\0');
    FormatHttpDate(instant, std::span<char, kHttpDateLength>(out.data(), kHttpDateLength));
    return out;
}

std::optional<sys_seconds> ParseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": every field sits at a fixed offset.
    if (text.size() != kHttpDateLength || text.substr(3, 2) != ", " || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
        text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto weekdayIndex = FindName(text.substr(0, 3), kDayNames);
    const auto monthIndex = FindName(text.substr(8, 3), kMonthNames);
    const auto dayNumber = ReadDigits(text.substr(5, 2));
    const auto yearNumber = ReadDigits(text.substr(12, 4));
    const auto hour = ReadDigits(text.substr(17, 2));
    const auto minute = ReadDigits(text.substr(20, 2));
    const auto second = ReadDigits(text.substr(23, 2));
    if (!weekdayIndex || !monthIndex || !dayNumber || !yearNumber || !hour || !minute || !second) {
        return std::nullopt;
    }
    // The table index counts from 0 but months from 1: "Nov" is found at 10 and becomes month 11.
    const year_month_day date{year{*yearNumber}, month{*monthIndex + 1},
                              std::chrono::day{static_cast<unsigned>(*dayNumber)}};
    // A leap second (60) is a time the Last-Modified text never holds; it is refused like
    // any other impossible time.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Reached only with a real calendar date, since ok() turned away the likes of 30 February. The
    // example above gives day 9075 plus 31777 seconds, which is 784111777.
    return sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
}

} // namespace portico::http
