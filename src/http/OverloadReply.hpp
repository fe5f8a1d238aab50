#pragma once
// The fixed answer to a connection refused for overload. It bypasses the response writer and
// the request handler: it is written before anything is read from the connection.

#include "http/ServiceSettings.hpp"

#include <string>
#include <string_view>

namespace portico::http {

// Replaces `out` with the 503 answer's bytes. `date` is used only while Date headers are on.
void FormatOverloadReply(const ServiceSettings& settings, std::string_view date, std::string& out);

} // namespace portico::http
