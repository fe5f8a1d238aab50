/*
 * Copies the runs of text between escape sequences and hands the result to another writer. No
 * state survives a call, so a sequence split over two writes is not recognised as one.
 */
#include "launcher/ColorStripWriter.hpp"

namespace portico::launcher {

namespace {

constexpr char kEscape = '\x1b';

} // namespace

std::string StripColorSequences(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto escape = bytes.find(kEscape, i);
        if (escape == std::string_view::npos) {
            out.append(bytes.substr(i));
            break;
        }
        out.append(bytes.substr(i, escape - i));
        i = escape + 1;
        // An ESC that ends the input is dropped.
        if (i >= bytes.size()) {
            break;
        }
        if (bytes[i] != '[') {
            ++i;
            continue;
        }
        ++i;
        // Without a final byte this runs to the end, dropping everything after the "[".
        while (i < bytes.size() && !platform::IsSequenceFinalByte(bytes[i])) {
            ++i;
        }
        if (i < bytes.size()) {
            ++i;
        }
    }
    return out;
}

void ColorStripWriter::Write(std::string_view bytes) {
    target_.Write(StripColorSequences(bytes));
}

void StandardOutputWriter::Write(std::string_view bytes) {
    platform::WriteStandardOutput(bytes);
}

} // namespace portico::launcher
