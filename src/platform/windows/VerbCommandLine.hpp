#pragma once
// How portico-here reads the folder out of the command line Explorer builds from the verb's
// registered command. Pure text work: nothing is opened or checked here.

#include <optional>
#include <string_view>

namespace portico::platform {

// The folder named after the program: the text between the quotes that follow it, or the rest
// of the line when it is not quoted. Windows names cannot hold a quote, so the first quote after
// the opening one closes the folder, and backslashes are nothing but separators (the argv rules
// would read a quoted drive root, "C:\", as C: followed by a quote). Nothing when the folder is
// missing or empty, its quote is not closed, or anything but blanks follows it.
std::optional<std::wstring_view> VerbFolder(std::wstring_view commandLine);

} // namespace portico::platform
