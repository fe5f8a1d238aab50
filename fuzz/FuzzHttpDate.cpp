// If-Modified-Since dates, and the Last-Modified text they are compared with.
//
// Input: any text for the parser; its first eight bytes also pick an instant to format.
//
// Properties: a parsed date formats back to the text it was read from, names in their usual
// case (and the day name the date really has); a formatted instant parses back to itself.

#include "http/HttpDate.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"

namespace {

using namespace std::chrono;
using portico::fuzz::Expect;

constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The name from the list that the text spells in any letter case, or the text itself.
template <std::size_t N>
std::string_view UsualCase(std::string_view text, const std::string_view (&names)[N]) {
    for (const std::string_view name : names) {
        bool same = text.size() == name.size();
        for (std::size_t i = 0; same && i < name.size(); ++i) {
            same = (text[i] | 0x20) == (name[i] | 0x20);
        }
        if (same) {
            return name;
        }
    }
    return text;
}

void CheckParsed(std::string_view text) {
    const auto parsed = portico::http::ParseHttpDate(text);
    // Instants beyond what a system clock reading holds (years past 2262 in libstdc++) are
    // still compared correctly, but never formatted: no file time reaches them.
    const auto earliest = ceil<seconds>(system_clock::time_point::min());
    const auto latest = floor<seconds>(system_clock::time_point::max());
    if (!parsed || *parsed < earliest || *parsed > latest) {
        return;
    }
    const std::string formatted = portico::http::FormatHttpDate(*parsed);
    std::string expected(text);
    expected.replace(8, 3, UsualCase(text.substr(8, 3), kMonthNames));
    // The day name is not checked against the date, so the one the date has is expected.
    expected.replace(0, 3, kDayNames[weekday{floor<days>(*parsed)}.c_encoding()]);
    Expect(formatted == expected, "a parsed date formats differently",
           formatted + " / " + expected);
}

void CheckFormatted(std::int64_t picked) {
    // Every whole second a system clock reading can hold, less the last, which leaves room for
    // the fraction that formatting drops.
    const std::int64_t first =
        ceil<seconds>(system_clock::time_point::min().time_since_epoch()).count();
    const std::int64_t last =
        floor<seconds>(system_clock::time_point::max().time_since_epoch()).count() - 1;
    const auto span = static_cast<std::uint64_t>(last - first + 1);
    const auto offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(picked) % span);
    const sys_seconds instant{seconds{first + offset}};
    const std::string text = portico::http::FormatHttpDate(
        time_point_cast<system_clock::duration>(instant) + milliseconds{999});
    Expect(text.size() == 29, "a formatted date of another length", text);
    const auto parsed = portico::http::ParseHttpDate(text);
    Expect(parsed.has_value() && *parsed == instant, "a formatted date reads back differently",
           text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckParsed(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size >= 8) {
        std::int64_t picked = 0;
        std::memcpy(&picked, data, sizeof picked);
        CheckFormatted(picked);
    }
    return 0;
}
