/*
 * Names the content type of some data by its first bytes: an ordered table of rules is tried from
 * the top, and the first that matches gives the answer. SniffContentType cuts the input to
 * kSniffBytes and builds two views of it, with and without leading whitespace; Matches picks the
 * view and the comparison by the rule's Kind. The views borrow the caller's bytes, while the
 * returned type refers to a string constant and outlives them.
 */
#include "files/ContentSniffer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace portico::files {

namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const unsigned char>;

enum class Kind {
    Tag,                   // an HTML tag after leading whitespace
    Prefix,                // the data begins with the pattern
    Masked,                // the data begins with the pattern, '?' positions of `any` free
    MaskedAfterWhitespace, // the same, compared from the first non-whitespace byte
    Mp4,                   // an ISO media file box naming an mp4 brand
    Text,                  // no binary byte after leading whitespace
};

struct Rule {
    Kind kind;
    // A pattern holding a NUL needs the sv suffix: without it the view would end at the first NUL,
    // and one that starts with NUL would become empty and match all data.
    std::string_view pattern;
    // The bits free a byte, not the '?' in the pattern, which only shows the place to a reader. 64
    // bits also bound a pattern to 64 bytes.
    std::uint64_t any; // bit i set: pattern byte i matches every byte (mask 00)
    std::string_view type;
};

// AnyRange(4, 4) is ((1 << 4) - 1) << 4 = 0xF0, which frees bytes 4 to 7. `count` must stay below
// 64, the width of the shifted value.
constexpr std::uint64_t AnyRange(unsigned from, unsigned count) {
    return ((std::uint64_t{1} << count) - 1) << from;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The order is the order of precedence: the first rule that matches decides.
constexpr std::array<Rule, 51> kRules = {{
    {Kind::Tag, "<!DOCTYPE HTML", 0, kHtml},
    {Kind::Tag, "<HTML", 0, kHtml},
    {Kind::Tag, "<HEAD", 0, kHtml},
    {Kind::Tag, "<SCRIPT", 0, kHtml},
    {Kind::Tag, "<IFRAME", 0, kHtml},
    {Kind::Tag, "<H1", 0, kHtml},
    {Kind::Tag, "<DIV", 0, kHtml},
    {Kind::Tag, "<FONT", 0, kHtml},
    {Kind::Tag, "<TABLE", 0, kHtml},
    {Kind::Tag, "<A", 0, kHtml},
    {Kind::Tag, "<STYLE", 0, kHtml},
    {Kind::Tag, "<TITLE", 0, kHtml},
    {Kind::Tag, "<B", 0, kHtml},
    {Kind::Tag, "<BODY", 0, kHtml},
    {Kind::Tag, "<BR", 0, kHtml},
    {Kind::Tag, "<P", 0, kHtml},
    {Kind::Tag, "<!--", 0, kHtml},
    {Kind::MaskedAfterWhitespace, "<?xml", 0, "text/xml; charset=utf-8"},
    {Kind::Prefix, "%PDF-", 0, "application/pdf"},
    {Kind::Prefix, "%!PS-Adobe-", 0, "application/postscript"},
    {Kind::Masked, "\xFE\xFF??", AnyRange(2, 2), "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE??", AnyRange(2, 2), "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF?", AnyRange(3, 1), kPlainText},
    {Kind::Prefix, "\x00\x00\x01\x00"sv, 0, "image/x-icon"},
    {Kind::Prefix, "\x00\x00\x02\x00"sv, 0, "image/x-icon"},
    {Kind::Prefix, "BM", 0, "image/bmp"},
    {Kind::Prefix, "GIF87a", 0, "image/gif"},
    {Kind::Prefix, "GIF89a", 0, "image/gif"},
    {Kind::Masked, "RIFF????WEBPVP", AnyRange(4, 4), "image/webp"},
    {Kind::Prefix, "\x89PNG\x0D\x0A\x1A\x0A", 0, "image/png"},
    {Kind::Prefix, "\xFF\xD8\xFF", 0, "image/jpeg"},
    {Kind::Masked, "FORM????AIFF", AnyRange(4, 4), "audio/aiff"},
    {Kind::Masked, "ID3", 0, "audio/mpeg"},
    {Kind::Masked, "OggS\x00"sv, 0, "application/ogg"},
    {Kind::Masked, "MThd\x00\x00\x00\x06"sv, 0, "audio/midi"},
    {Kind::Masked, "RIFF????AVI ", AnyRange(4, 4), "video/avi"},
    {Kind::Masked, "RIFF????WAVE", AnyRange(4, 4), "audio/wave"},
    {Kind::Mp4, "", 0, "video/mp4"},
    {Kind::Prefix, "\x1A\x45\xDF\xA3", 0, "video/webm"},
    {Kind::Masked, "??????????????????????????????????LP", AnyRange(0, 34),
     "application/vnd.ms-fontobject"},
    {Kind::Prefix, "\x00\x01\x00\x00"sv, 0, "font/ttf"},
    {Kind::Prefix, "OTTO", 0, "font/otf"},
    {Kind::Prefix, "ttcf", 0, "font/collection"},
    {Kind::Prefix, "wOFF", 0, "font/woff"},
    {Kind::Prefix, "wOF2", 0, "font/woff2"},
    {Kind::Prefix, "\x1F\x8B\x08", 0, "application/x-gzip"},
    {Kind::Prefix, "PK\x03\x04", 0, "application/zip"},
    {Kind::Prefix, "Rar!\x1A\x07\x00"sv, 0, "application/x-rar-compressed"},
    {Kind::Prefix, "Rar!\x1A\x07\x01\x00"sv, 0, "application/x-rar-compressed"},
    {Kind::Prefix,
     "\x00"
     "asm"sv,
     0, "application/wasm"},
    {Kind::Text, "", 0, kPlainText},
}};

bool IsWhitespace(unsigned char b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does every
// byte from 0x20 up, UTF-8 sequences included.
bool IsBinary(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Letters in `tag` must be upper case; the data may use either case. One byte more than the tag is
// required, so data ending right after the name does not match.
bool MatchesTag(Bytes data, std::string_view tag) {
    if (data.size() < tag.size() + 1) {
        return false;
    }
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const auto expected = static_cast<unsigned char>(tag[i]);
        const bool letter = expected >= 'A' && expected <= 'Z';
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters get this: '<' (0x3C)
        // would become 0x1C and never match.
        if ((letter ? (data[i] & 0xDF) : data[i]) != expected) {
            return false;
        }
    }
    // The terminator keeps "<br>" from matching "<B": the byte after it is 'r'.
    const unsigned char after = data[tag.size()];
    return after == ' ' || after == '>';
}

bool MatchesMasked(Bytes data, std::string_view pattern, std::uint64_t any) {
    // Free bytes must still be present: a pattern of two fixed and two free bytes needs four bytes
    // of data.
    if (data.size() < pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (((any >> i) & 1U) == 0 && data[i] != static_cast<unsigned char>(pattern[i])) {
            return false;
        }
    }
    return true;
}

bool MatchesMp4(Bytes data) {
    if (data.size() < 12) {
        return false;
    }
    const std::uint32_t boxSize = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                  (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    // The whole box must lie within the sample. With a size that is a multiple of 4, this also
    // leaves four readable bytes at each offset the loop visits.
    if (boxSize % 4 != 0 || boxSize > data.size() || !MatchesMasked(data.subspan(4), "ftyp", 0)) {
        return false;
    }
    // A box of 24 bytes has brands at 8, 16 and 20. Three letters are compared, so "mp41" and
    // "mp42" both match.
    for (std::size_t offset = 8; offset < boxSize; offset += 4) {
        // Offset 12 holds the minor version, not a brand.
        if (offset != 12 && MatchesMasked(data.subspan(offset), "mp4", 0)) {
            return true;
        }
    }
    return false;
}

// The data from its first byte, and the same data from its first non-whitespace byte.
struct Sample {
    Bytes all;
    Bytes afterWhitespace;
};

bool Matches(const Rule& rule, const Sample& sample) {
    switch (rule.kind) {
    case Kind::Tag:
        return MatchesTag(sample.afterWhitespace, rule.pattern);
    // Prefix rules carry a zero mask, so every byte of their pattern is compared.
    case Kind::Prefix:
    case Kind::Masked:
        return MatchesMasked(sample.all, rule.pattern, rule.any);
    case Kind::MaskedAfterWhitespace:
        return MatchesMasked(sample.afterWhitespace, rule.pattern, rule.any);
    case Kind::Mp4:
        return MatchesMp4(sample.all);
    case Kind::Text:
        // Also true of an empty range: empty or all-whitespace data is plain text.
        return std::none_of(sample.afterWhitespace.begin(), sample.afterWhitespace.end(), IsBinary);
    }
    // A new Kind without a case above ends here, and its rules never match.
    return false;
}

} // namespace

std::string_view SniffContentType(std::span<const char> raw) {
    const Bytes data(reinterpret_cast<const unsigned char*>(raw.data()),
                     std::min(raw.size(), kSniffBytes));
    // At most data.size(), when all is whitespace, so the subspan below is then empty but valid.
    const auto skipped = std::find_if_not(data.begin(), data.end(), IsWhitespace) - data.begin();
    const Sample sample{data, data.subspan(static_cast<std::size_t>(skipped))};
    // Text has to stay last: "<html>" holds no binary byte either and would be taken as plain
    // text.
    for (const Rule& rule : kRules) {
        if (Matches(rule, sample)) {
            return rule.type;
        }
    }
    // Reached only when a binary byte follows the leading whitespace, as Text takes everything
    // else.
    return "application/octet-stream";
}

} // namespace portico::files
