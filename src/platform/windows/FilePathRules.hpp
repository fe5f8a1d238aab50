#pragma once
// The rule that keeps Win32's name rewriting from changing which file a path names. Pure: it
// only inspects the path; opening is the caller's.

#include <string_view>

namespace portico::platform {

// True when Win32 would open exactly the object the path's characters spell. Refused:
// NUL characters; a colon anywhere but after a leading drive letter (alternate data streams
// such as "::$DATA", or a drive in mid-path); a name other than "." and ".." that ends in a dot
// or a blank (Win32 strips those); and the reserved device names (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0-9, LPT0-9 and their superscript-digit forms), bare or with an
// extension, in any letter case, as any name of the path.
bool IsLiteralWin32Path(std::wstring_view path);

} // namespace portico::platform
