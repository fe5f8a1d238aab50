#pragma once
// multipart/form-data bodies, parsed in memory into parts that view the body: the content
// type's boundary, then each part's disposition, name, file name, type and content. It bounds
// the parts and their heads; it never copies or decodes part content.

#include "server/HttpRequest.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace portico::server {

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

// A form is answered with 400 beyond these, so a hostile body cannot make the reader build an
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

// Parses the whole body. On success `parts` holds one entry per part, in order, viewing `body`;
// on failure it is left empty. Quoted parameter values are viewed as sent, escapes included.
MultipartError ParseMultipartForm(std::string_view body, std::string_view boundary,
                                  std::vector<MultipartPart>& parts);

// The parser's own wording, as the 400 answer quotes it after its fixed prefix.
std::string_view MultipartErrorText(MultipartError error);

} // namespace portico::server
