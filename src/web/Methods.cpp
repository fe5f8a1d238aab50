/*
 * Scans the name list in order, so "GET" gives 0 and "PATCH" 8.
 */
#include "web/Methods.hpp"

namespace portico::web {

int MethodIndex(std::string_view text) {
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        if (kMethodNames[i] == text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace portico::web
