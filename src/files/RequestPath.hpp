#pragma once
// Turns a request target into the normalised path the file service starts from: decoded, with
// slash runs and dot segments (of both separators) folded. It does not decide what is served;
// the file handler still refuses zero bytes and leftover ".." segments.

#include <string>
#include <string_view>

namespace portico::files {

// Writes the normalised path of `target` into `out` (never empty: "/" stands for nothing).
// `out` keeps its capacity, so a caller that reuses it normalises without allocating.
void NormalizeRequestPath(std::string_view target, std::string_view hostHeader, std::string& out);

std::string NormalizeRequestPath(std::string_view target, std::string_view hostHeader);

// The same, from the raw path RawRequestPath already took out of the target.
void NormalizeRawRequestPath(std::string_view raw, std::string& out);

} // namespace portico::files
