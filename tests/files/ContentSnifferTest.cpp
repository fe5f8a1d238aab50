/*
 * Runs SniffContentType over tables of byte strings and compares each returned content type,
 * including any charset parameter, with an exact expected string. Both tests hand their rows to
 * Check, which sniffs them one after another. The first table has a minimal match for each
 * signature plus a plain text fallback, and the second probes limits such as terminators, leading
 * whitespace, declared sizes and the 512-byte cut-off. Rows share only the constant type strings,
 * so their order does not affect the results.
 */
#include "files/ContentSniffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::files {
namespace {

using namespace std::string_literals;

struct SniffCase {
    const char* name;
    // Holds a std::string because many rows contain zero bytes. Such rows need the s suffix:
    // without it the icon row, which starts with a zero, would become an empty string and test
    // nothing.
    std::string data;
    std::string expected;
};

void Check(const std::vector<SniffCase>& cases) {
    for (const auto& row : cases) {
        // Adds the row name to a failure message, which would otherwise point only at the shared
        // comparison below.
        SCOPED_TRACE(row.name);
        // An exactly sized copy, so the sanitizer catches any read past the data.
        std::vector<char> exact(row.data.begin(), row.data.end());
        // EXPECT keeps the loop going after a mismatch, so one run reports every failing row. The
        // empty row arrives here as a zero-length vector.
        EXPECT_EQ(SniffContentType(exact), row.expected);
    }
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

TEST(ContentSnifferTest, EachRule) {
    // The first four bytes are a big-endian box size, 0x18 = 24, which equals the full length 4 +
    // 8 + 4 + 8. The literal is split after \x18 because the f of ftyp would otherwise be read as
    // another hex digit.
    const std::string mp4 = "\x00\x00\x00\x18"
                            "ftypmp42\x00\x00\x00\x00"
                            "isommp42"s;
    // RIFF and FORM rows differ by the tag at offset 8, after a four-byte size. The embedded font
    // row has its LP at offset 34, behind filler.
    Check({
        {"1 doctype", "<!DOCTYPE html>", kHtml},
        {"2 html", "<html>", kHtml},
        {"3 head", "<head>", kHtml},
        {"4 script", "<script src=x>", kHtml},
        {"5 iframe", "<iframe>", kHtml},
        {"6 h1", "<h1>", kHtml},
        {"7 div", "<div>", kHtml},
        {"8 font", "<font>", kHtml},
        {"9 table", "<table>", kHtml},
        {"10 a", "<a href=x>", kHtml},
        {"11 style", "<style>", kHtml},
        {"12 title", "<title>", kHtml},
        {"13 b", "<b>", kHtml},
        {"14 body", "<body>", kHtml},
        {"15 br", "<br>", kHtml},
        {"16 p", "<p>", kHtml},
        {"17 comment", "<!-- x -->", kHtml},
        {"18 xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"19 pdf", "%PDF-1.7", "application/pdf"},
        {"20 postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"21 utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"22 utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"23 utf-8 bom", "\xEF\xBB\xBFh", kText},
        {"24 icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
        {"25 cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
        {"26 bmp", "BM\x10\x00"s, "image/bmp"},
        {"27 gif87a", "GIF87a\x01"s, "image/gif"},
        {"28 gif89a", "GIF89a\x01"s, "image/gif"},
        {"29 webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"30 png", "\x89PNG\r\n\x1A\n\x00"s, "image/png"},
        {"31 jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"32 aiff",
         "FORM\x00\x00\x00\x10"
         "AIFF"s,
         "audio/aiff"},
        {"33 id3", "ID3\x03\x00"s, "audio/mpeg"},
        {"34 ogg", "OggS\x00\x02"s, "application/ogg"},
        {"35 midi", "MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
        {"36 avi",
         "RIFF\x10\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"37 wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"38 mp4", mp4, "video/mp4"},
        {"39 webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
        {"40 embedded font", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"41 ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
        {"42 otf", "OTTO\x00"s, "font/otf"},
        {"43 collection", "ttcf\x00"s, "font/collection"},
        {"44 woff", "wOFF\x00"s, "font/woff"},
        {"45 woff2", "wOF2\x00"s, "font/woff2"},
        {"46 gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"47 zip", "PK\x03\x04", "application/zip"},
        {"48 rar 4", "Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
        {"49 rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"50 wasm",
         "\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
        {"51 text", "plain words\r\n\tand more\x1B[0m", kText},
    });
}

TEST(ContentSnifferTest, EdgesOfTheRules) {
    // The oversized mp4 box declares 0x40 = 64 bytes but supplies 16. In the next row the size,
    // 0x14 = 20, is right, but mp4 sits at offset 12, the version field, which does not count as a
    // brand. With 510 leading spaces only "<h" falls within the first 512 bytes, so no tag
    // matches.
    Check({
        {"empty data", "", kText},
        {"only whitespace", " \t\r\n\x0C", kText},
        {"whitespace before a tag", " \r\n\t<html>", kHtml},
        {"whitespace before xml", "\n<?xml", "text/xml; charset=utf-8"},
        {"tag needs a terminator", "<htmlx", kText},
        {"tag at the very end", "<html", kText},
        {"tag in lower case", "<h1>", kHtml},
        {"tag in mixed case", "<HtMl >", kHtml},
        {"three bytes of a bom", "\xEF\xBB\xBF", kText},
        {"two bytes of utf-16 are text", "\xFE\xFF", kText},
        {"prefix rules do not skip whitespace", " %PDF-1.7", kText},
        {"mp3 without a tag", "\xFF\xFB\x90\x64\x00\x0F"s, kBinary},
        {"zero byte", "abc\x00"s, kBinary},
        {"control byte", "abc\x01", kBinary},
        {"escape is text", "\x1B[1m", kText},
        {"mp4 box larger than the data",
         "\x00\x00\x00\x40"
         "ftypmp42\x00\x00\x00\x00"s,
         kBinary},
        {"mp4 brand only at offset 12",
         "\x00\x00\x00\x14"
         "ftypisom"
         "mp4\x00"
         "abcd"s,
         kBinary},
        {"binary after the first 512 bytes", std::string(512, 'a') + "\x00"s, kText},
        {"tag beyond 512 bytes", std::string(510, ' ') + "<html>", kText},
    });
}

} // namespace
} // namespace portico::files
