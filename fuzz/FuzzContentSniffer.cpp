// Content sniffing of a file's leading bytes.
//
// Properties: the answer is always one of the types the sniffing rules name, it parses as a
// media type, and only the first kSniffBytes bytes decide it.

#include "files/ContentSniffer.hpp"
#include "files/MediaType.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "FuzzSupport.hpp"

namespace {

using portico::fuzz::Expect;

// Every type the rules can give, and the answer for data that matches none.
constexpr std::string_view kTypes[] = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/wasm",
    "application/octet-stream",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view type = portico::files::SniffContentType(bytes);
    Expect(std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes),
           "a sniffed type outside the rules", type);
    Expect(portico::files::ParseMediaType(type).has_value(), "a sniffed type does not parse", type);
    if (size > portico::files::kSniffBytes) {
        Expect(portico::files::SniffContentType(bytes.first(portico::files::kSniffBytes)) == type,
               "bytes past the sniffed prefix changed the type", type);
    }
    return 0;
}
