/*
 * Converts between instants and the fixed-width HTTP date using std::chrono's calendar and its own
 * name tables, so locale and time zone settings play no part. Formatting splits the instant into a
 * day and a time within that day, then writes each piece at its set width. Parsing checks length
 * and separators first, reads the fields from their offsets, and refuses impossible values before
 * it adds them up. Both directions index the same name tables.
 */
#include "files/HttpDate.hpp"

#include <array>

namespace portico::files {

namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding() counts from Sunday as 0.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fills from the right, so short values get leading zeros (7 at width 2 gives "07") and digits
// beyond the width are dropped. The value must not be negative.
template <std::size_t Width> void AppendDigits(std::string& out, long long value) {
    std::array<char, Width> digits{};
    for (std::size_t i = Width; i-- > 0;) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits.data(), Width);
}

bool EqualsIgnoringCase(std::string_view text, std::string_view name) {
    if (text.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(name[i]);
        // Setting bit 0x20 folds ASCII letters to lower case but would also make "@" equal "`", so
        // bytes that are not letters are refused.
        if ((a | 0x20) != (b | 0x20) || !((a >= 'A' && a <= 'Z') || (a >= 'a' && a <= 'z'))) {
            return false;
        }
    }
    return true;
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

// Signs and blanks are refused, so "+6" is no number. There is no overflow check: callers pass at
// most four characters.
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

std::string FormatHttpDate(system_clock::time_point instant) {
    // Rounding down, not toward zero, keeps the time of day from going negative before 1970: half
    // a second before the epoch becomes 23:59:59 on 31 December 1969.
    const auto secondsSinceEpoch = floor<seconds>(instant);
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day date{day};
    const hh_mm_ss time{secondsSinceEpoch - day};
    std::string out;
    out.reserve(29);
    out.append(kDayNames[weekday{day}.c_encoding()]);
    out.append(", ");
    AppendDigits<2>(out, static_cast<unsigned>(date.day()));
    out.push_back(' ');
    out.append(kMonthNames[static_cast<unsigned>(date.month()) - 1]);
    out.push_back(' ');
    AppendDigits<4>(out, static_cast<int>(date.year()));
    out.push_back(' ');
    AppendDigits<2>(out, time.hours().count());
    out.push_back(':');
    AppendDigits<2>(out, time.minutes().count());
    out.push_back(':');
    AppendDigits<2>(out, time.seconds().count());
    out.append(" GMT");
    return out;
}

// The length test has to stay first, since the indexing and substr calls after it rely on 29
// bytes.
std::optional<sys_seconds> ParseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": every field sits at a fixed offset.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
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
    // Table indexes start at 0 and months at 1: "Nov" is found at 10 and becomes month 11.
    // Building 31 February is allowed here; ok() below catches it.
    const year_month_day date{year{*yearNumber}, month{*monthIndex + 1},
                              std::chrono::day{static_cast<unsigned>(*dayNumber)}};
    // A leap second (60) is a time the Last-Modified text never holds; it is refused like
    // any other impossible time.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // For 08:49:37 this adds 28800 + 2940 + 37 = 31777 seconds to midnight UTC of the date.
    return sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
}

} // namespace portico::files
