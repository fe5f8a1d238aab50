#pragma once
// Decides a content type from a file's first bytes when its extension gives none, by the
// pattern rules of the MIME Sniffing Standard. Keeps no state and never reads a file itself.

#include <span>
#include <string_view>

namespace portico::files {

// Only the first kSniffBytes of `data` count. Never empty: data that matches no rule is
// "application/octet-stream".
std::string_view SniffContentType(std::span<const char> data);

inline constexpr std::size_t kSniffBytes = 512;

} // namespace portico::files
