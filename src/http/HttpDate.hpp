#pragma once
// The IMF-fixdate form of instants ("Sun, 06 Nov 1994 08:49:37 GMT"): the Date of every answer,
// and a file's Last-Modified and the If-Modified-Since compared with it. Reads only that form;
// the older date forms count as no date at all.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace portico::http {

inline constexpr std::size_t kHttpDateLength = 29;

// The time in UTC, whatever the local zone; fractions of a second are dropped, not rounded.
// Allocates nothing: the date cache formats into its own slots.
void FormatHttpDate(std::chrono::system_clock::time_point instant,
                    std::span<char, kHttpDateLength> out);
std::string FormatHttpDate(std::chrono::system_clock::time_point instant);

// Day and month names in any letter case; the day name is not checked against the date.
// Nothing for any other form or for a date that does not exist.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

} // namespace portico::http
