/*
 * Assembles the line in memory, then writes it to standard output.
 */
#include "launcher/ConsoleLine.hpp"

#include "platform/Console.hpp"

#include <string>

namespace portico::launcher {

void WriteConsoleLine(std::initializer_list<std::string_view> items) {
    std::string line;
    bool first = true;
    for (std::string_view item : items) {
        // Testing the flag, not `line.empty()`, keeps the blank after an empty first item.
        if (!first) {
            line.push_back(' ');
        }
        line.append(item);
        first = false;
    }
    line.push_back('\n');
    platform::WriteStandardOutput(line);
}

} // namespace portico::launcher
