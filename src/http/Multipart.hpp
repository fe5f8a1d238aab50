#pragma once
// multipart/form-data bodies, checked in memory: the content type's boundary, then each part's
// delimiter, disposition, name and head, up to the closing delimiter. A form that does not parse
// is refused; nothing keeps its parts. It bounds the parts and their heads; it never copies or
// decodes part content.

#include <cstddef>
#include <string_view>

namespace portico::http {

enum class MultipartError {
    None,
    BadBoundary, // empty, or longer than kMaxBoundaryBytes
    MissingOpeningBoundary,
    TooManyParts,
    PartHeadTooLarge,
    BadPartHeader,
    MissingFormDataDisposition,
    MissingName,
    MissingClosingBoundary,
};

// A form is answered with 400 beyond these, so a hostile body cannot make the parser walk an
// endless part list or scan an endless part head.
inline constexpr std::size_t kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxPartHeadBytes = 8192;
// Longer boundaries are not allowed by the multipart syntax; the limit also bounds the cost of
// each delimiter comparison.
inline constexpr std::size_t kMaxBoundaryBytes = 70;

// The boundary of a content type that begins "multipart/form-data;" (exact case): the value of
// the first parameter that begins "boundary=", up to the next ";", one pair of surrounding
// double quotes removed. Empty for any other type or when no boundary is named.
std::string_view MultipartBoundary(std::string_view contentType);

// Parses the whole body as a form with this boundary: its first fault, or None.
MultipartError CheckMultipartForm(std::string_view body, std::string_view boundary);

// The parser's own wording, as the 400 answer quotes it after its fixed prefix.
std::string_view MultipartErrorText(MultipartError error);

} // namespace portico::http
