#pragma once
// The program's only control flow: the notice, the browser launch, the web service with its
// static route, then serving until serving ends. Takes no arguments and installs no handlers.

#include <string_view>

namespace portico::launcher {

inline constexpr std::string_view kPageUrl = "http://127.0.0.1:5500/";
inline constexpr std::string_view kListenAddress = ":5500";
inline constexpr std::string_view kNoticeLead = "\n\nOpen your browser on page ";
inline constexpr std::string_view kSeparator = "----------------------------------------";
inline constexpr std::string_view kListenFailurePrefix = "failed to listen: ";

// Runs the launch sequence and returns the exit status: 0 when serving ends, 1 when the
// listening socket cannot be opened (after one line on standard error).
int RunLaunchSequence();

} // namespace portico::launcher
