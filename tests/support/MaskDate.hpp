#pragma once
// Whole answers compared byte for byte: the one line that changes every second is masked.

#include <cstddef>
#include <string>
#include <string_view>

namespace portico::testing {

// How much longer an answer is than its masked form: a date's 29 bytes against "<date>".
inline constexpr std::size_t kDateBeyondMask = 29 - 6;

// Replaces the 29-byte value of every Date line ("Sun, 06 Nov 1994 08:49:37 GMT") by "<date>",
// so the answers to pipelined requests compare as a whole too. Any other Date line is left as
// it is, and fails the comparison.
inline std::string MaskDate(std::string bytes) {
    constexpr std::string_view kField = "\r\nDate: ";
    constexpr std::size_t kDateSize = 29;
    for (std::size_t at = bytes.find(kField); at != std::string::npos;
         at = bytes.find(kField, at + 1)) {
        const std::size_t value = at + kField.size();
        if (bytes.size() >= value + kDateSize && bytes.compare(value + 25, 4, " GMT") == 0) {
            bytes.replace(value, kDateSize, "<date>");
        }
    }
    return bytes;
}

} // namespace portico::testing
