#pragma once
// The content types that the machine registers for file extensions, read once when the
// content-type table is built. Values are handed over as the source spells them.

#include <functional>
#include <string>
#include <string_view>

namespace portico::platform {

using RegisteredTypeSink = std::function<void(std::string_view extension, std::string_view value)>;

// Windows: HKEY_CLASSES_ROOT's ".ext" subkeys and their "Content Type" string values.
// Linux: /etc/mime.types. An unreadable source hands over nothing.
void ForEachRegisteredType(const RegisteredTypeSink& sink);

// The mime.types reader itself, for a file at any path: "type/subtype ext1 ext2 ..." lines in
// file order, each extension handed over as ".ext"; comments and blank lines skipped.
void ForEachTypeInMimeTypesFile(const std::string& path, const RegisteredTypeSink& sink);

// The same reading of text already in memory: the file's content, lines ending in LF.
void ForEachTypeInMimeTypesText(std::string_view text, const RegisteredTypeSink& sink);

} // namespace portico::platform
