#pragma once
// Lower-cases UTF-8 text by the simple lower-case mappings of Unicode, for matching file
// extensions without regard to letter case. Bytes that are not valid UTF-8 pass unchanged.

#include <string>
#include <string_view>

namespace portico::files {

// Appends the lower-case form of `text` to `out`.
void AppendLowerCase(std::string_view text, std::string& out);

} // namespace portico::files
