#pragma once
// The path part of a request target exactly as the client sent it: an absolute-form target
// loses its scheme and authority, the query and fragment are cut. Routing and the file service
// both start from it, so both agree on which path a request names.

#include <string_view>

namespace portico::files {

// `hostHeader` is the request's Host value (empty when absent). The result is empty, and the
// request is still served, when the target holds a control byte or the host is malformed.
std::string_view RawRequestPath(std::string_view target, std::string_view hostHeader);

// Host validity as routing sees it: brackets, port digits, percent escapes and the allowed
// ASCII bytes. An empty host is valid.
bool IsValidHost(std::string_view host);

} // namespace portico::files
