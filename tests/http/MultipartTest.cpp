/*
 * Checks the form-data parser in two steps: pulling the boundary out of a Content-Type value, then
 * walking a body with that boundary and reporting the first thing wrong with it as a
 * MultipartError. The bodies are written out byte by byte with their CRLFs, since delimiters and
 * header lines hang on them. Part() builds the repeated pieces for the tests on the part limit.
 * Bodies just inside a limit and just beyond it are tested apart, so an off-by-one in the parser
 * shows up on one side or the other.
 */
#include "http/Multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace portico::http {
namespace {

TEST(MultipartTest, FindsTheBoundaryOfFormDataTypesOnly) {
    struct Case {
        std::string_view contentType;
        std::string_view boundary;
    };
    // An empty result means that no usable boundary was found. The type and the parameter name are
    // matched with their case, boundaryx must not pass for boundary, and a quoted value loses its
    // quotes only when the closing one is there: "abc without it comes back with the leading
    // quote.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=\"a b\"", "a b"},
        {"multipart/form-data; charset=utf-8; boundary=x; y=z", "x"},
        {"multipart/form-data; boundaryx=1; boundary=y", "y"},
        {"multipart/form-data; boundary=\"abc", "\"abc"},
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; Boundary=x", ""},
        {"multipart/form-data", ""},
        {"multipart/form-data boundary=x", ""},
        {"Multipart/Form-Data; boundary=x", ""},
        {"multipart/mixed; boundary=x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        EXPECT_EQ(MultipartBoundary(c.contentType), c.boundary);
    }
}

// A preamble and an epilogue, blanks after a delimiter, a content line that only begins like a
// delimiter, a quoted file name holding a semicolon, other part headers, an empty part: a
// parser that mistook any of them would fault on what follows.
TEST(MultipartTest, AcceptsAWellFormedForm) {
    // The delimiter here is --XyZ. The line --XyZ-ish text shares its first five bytes but goes on
    // with neither blanks, a line end nor a closing --, so it stays content. In the empty part,
    // the CRLF right after the blank line already belongs to the next delimiter.
    const std::string body = "preamble to ignore\r\n"
                             "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"title\"\r\n"
                             "\r\n"
                             "Hello\r\nworld\r\n"
                             "--XyZ  \r\n"
                             "content-disposition: Form-Data; filename=\"a;b.txt\"; name=upload\r\n"
                             "Content-Type: text/plain\r\n"
                             "X-Other: ignored\r\n"
                             "\r\n"
                             "line one\r\n--XyZ-ish text\r\n"
                             "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"empty\"\r\n"
                             "\r\n"
                             "\r\n"
                             "--XyZ--\r\n"
                             "epilogue";
    EXPECT_EQ(CheckMultipartForm(body, "XyZ"), MultipartError::None);
}

TEST(MultipartTest, AcceptsAnEmptyForm) {
    // The closing delimiter may also be the first one, which makes a form with no parts at all.
    EXPECT_EQ(CheckMultipartForm("--b--\r\n", "b"), MultipartError::None);
}

// Gives one complete part for the boundary b, with the CRLF that must precede the next delimiter
// but without that delimiter. Callers add --b-- to close the form, or leave it off to test an
// unclosed one.
std::string Part(std::string_view name) {
    return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\nv\r\n";
}

TEST(MultipartTest, NamesEachFault) {
    const std::string manyParts = [] {
        std::string body;
        // The <= makes 1001 parts, one more than the limit.
        for (int i = 0; i <= 1000; ++i) {
            body += Part("f");
        }
        return body + "--b--";
    }();
    // The padding alone is 8192 bytes, so the disposition line and the blank line push the head
    // over the limit.
    const std::string bigHead =
        "--b\r\nContent-Disposition: form-data; name=\"x\"\r\nX-Pad: " + std::string(8192, 'p') +
        "\r\n\r\nv\r\n--b--";
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view boundary;
        MultipartError error;
        std::string_view text;
    };
    // A faulty header line is reported even if the closing boundary is missing too, as the
    // unterminated quote shows. A head that stops before its blank line counts as a body that
    // ended early, not as a malformed header.
    const Case cases[] = {
        {"boundary over 70 bytes", Part("a"), std::string(71, 'b'), MultipartError::BadBoundary,
         "boundary is empty or longer than 70 bytes"},
        {"no opening boundary", "just text", "b", MultipartError::MissingOpeningBoundary,
         "no boundary line opens the body"},
        {"only a line that begins like a delimiter", "--bX\r\n", "b",
         MultipartError::MissingOpeningBoundary, "no boundary line opens the body"},
        {"more than 1000 parts", manyParts, "b", MultipartError::TooManyParts,
         "more than 1000 parts"},
        {"part head too long", bigHead, "b", MultipartError::PartHeadTooLarge,
         "part header section is longer than 8192 bytes"},
        {"header line without colon", "--b\r\nnonsense\r\n\r\nv\r\n--b--", "b",
         MultipartError::BadPartHeader, "malformed part header line"},
        {"unterminated quoted parameter", "--b\r\nContent-Disposition: form-data; name=\"x\r\n\r\n",
         "b", MultipartError::BadPartHeader, "malformed part header line"},
        {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--", "b",
         MultipartError::MissingFormDataDisposition, "part has no form-data Content-Disposition"},
        {"attachment disposition",
         "--b\r\nContent-Disposition: attachment; name=x\r\n\r\nv\r\n--b--", "b",
         MultipartError::MissingFormDataDisposition, "part has no form-data Content-Disposition"},
        {"no name", "--b\r\nContent-Disposition: form-data; filename=x\r\n\r\nv\r\n--b--", "b",
         MultipartError::MissingName, "part has no name"},
        {"no closing boundary", Part("a"), "b", MultipartError::MissingClosingBoundary,
         "body ends before the closing boundary"},
        {"head cut off", "--b\r\nContent-Disposition: form-data; name=x", "b",
         MultipartError::MissingClosingBoundary, "body ends before the closing boundary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckMultipartForm(c.body, c.boundary), c.error);
        // The text is looked up from the expected error, not from the result above, so a wrong
        // result does not also upset this check.
        EXPECT_EQ(MultipartErrorText(c.error), c.text);
    }
}

TEST(MultipartTest, AcceptsExactlyTheLimits) {
    std::string body;
    // All 1000 parts share the name f, so a repeated name is no fault.
    for (int i = 0; i < 1000; ++i) {
        body += Part("f");
    }
    body += "--b--";
    EXPECT_EQ(CheckMultipartForm(body, "b"), MultipartError::None);

    const std::string head = "Content-Disposition: form-data; name=x\r\n";
    // Subtracted are the first line, the 2 bytes of the blank line, and 9 for "X-Pad: " with its
    // CRLF: 8192 - 40 - 2 - 9 leaves 8141 p's.
    const std::string pad = "X-Pad: " + std::string(8192 - head.size() - 2 - 9, 'p') + "\r\n";
    const std::string exactHead = "--" + std::string(70, 'b') + "\r\n" + head + pad +
                                  "\r\nv\r\n--" + std::string(70, 'b') + "--";
    // The blank line's CRLF counts towards the limit. Should someone edit the header text, this
    // fails first and points at the sum instead of the parser.
    ASSERT_EQ(head.size() + pad.size() + 2, 8192u);
    EXPECT_EQ(CheckMultipartForm(exactHead, std::string(70, 'b')), MultipartError::None);
}

} // namespace
} // namespace portico::http
