#pragma once
// Whole answers compared byte for byte: the one line that changes every second is masked, and
// the answers expected are spelled with the mask in its place.

#include <cstddef>
#include <initializer_list>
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

// The size of the answers that `masked` stands for, their dates in place of the masks.
inline std::size_t UnmaskedSize(std::string_view masked) {
    constexpr std::string_view kMasked = "\r\nDate: <date>\r\n";
    std::size_t size = masked.size();
    for (std::size_t at = masked.find(kMasked); at != std::string_view::npos;
         at = masked.find(kMasked, at + 1)) {
        size += kDateBeyondMask;
    }
    return size;
}

struct HeadField {
    std::string_view name;
    std::string value;
};

// An answer as the service writes it, masked: the status line ("404 Not Found"), the Date,
// `fields` in their order, the empty line, and `body` (none for HEAD and 304 answers).
inline std::string MaskedAnswer(std::string_view status, std::initializer_list<HeadField> fields,
                                std::string_view body = {}) {
    std::string answer = "HTTP/1.1 " + std::string(status) + "\r\nDate: <date>\r\n";
    for (const HeadField& field : fields) {
        answer.append(field.name).append(": ").append(field.value).append("\r\n");
    }
    return answer.append("\r\n").append(body);
}

// The answer of a body held in memory, as error answers and the handlers' own are: its type,
// its length and nothing else.
inline std::string MaskedAnswer(std::string_view status, std::string_view type,
                                std::string_view body) {
    return MaskedAnswer(
        status,
        {{"Content-Type", std::string(type)}, {"Content-Length", std::to_string(body.size())}},
        body);
}

} // namespace portico::testing
