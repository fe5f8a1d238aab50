#pragma once
// Console lines: items joined by one blank, one line feed appended, one write. Write errors are
// ignored; there is nowhere left to report them.

#include <initializer_list>
#include <string_view>

namespace portico::launcher {

void WriteConsoleLine(std::initializer_list<std::string_view> items);

} // namespace portico::launcher
