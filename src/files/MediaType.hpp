#pragma once
// Reads a registered content-type value as a media type: a token, an optional "/" and second
// token, then ";"-separated parameters, with the extended and continued parameter forms.
// It only judges and takes apart; it never rewrites the value it was given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portico::files {

struct MediaTypeParameter {
    std::string name;    // lower case, without any "*" suffix
    std::string value;   // decoded and joined across continuations
    std::string charset; // the charset an extended value names; empty for plain values
};

struct MediaType {
    std::string type;                           // lower case
    std::string subtype;                        // lower case; empty when the value has no "/"
    std::vector<MediaTypeParameter> parameters; // in order of first appearance

    const MediaTypeParameter* Find(std::string_view name) const;
};

// Nothing when the value does not parse, or when a parameter is malformed or given twice.
std::optional<MediaType> ParseMediaType(std::string_view text);

// type/subtype followed by "; name=value" for each parameter, quoting where a value is no
// token and using the extended form for values with bytes outside printable ASCII.
std::string FormatMediaType(const MediaType& mediaType);

} // namespace portico::files
