#pragma once
// The IMF-fixdate form of instants ("Sun, 06 Nov 1994 08:49:37 GMT") for Last-Modified and
// If-Modified-Since. Reads only that form; the older date forms count as no date at all.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace portico::files {

// Always 29 bytes; fractions of a second are dropped, not rounded.
std::string FormatHttpDate(std::chrono::system_clock::time_point instant);

// Day and month names in any letter case; the day name is not checked against the date.
// Nothing for any other form or for a date that does not exist.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

} // namespace portico::files
