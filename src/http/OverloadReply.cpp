/*
 * Writes a complete 503 answer as plain text into the caller's string, with the Server and Date
 * lines depending on the settings.
 */
#include "http/OverloadReply.hpp"

namespace portico::http {

void FormatOverloadReply(const ServiceSettings& settings, std::string_view date, std::string& out) {
    // Built before the head, because Content-Length needs its final size, which varies with the
    // setting's name.
    std::string message = "The connection cannot be served because ";
    message.append(kConnectionLimitSettingName).append(" limit exceeded");

    out.assign("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n");
    if (!settings.serverName.empty()) {
        out.append("Server: ").append(settings.serverName).append("\r\n");
    }
    if (settings.sendDateHeader) {
        out.append("Date: ").append(date).append("\r\n");
    }
    out.append("Content-Type: text/plain\r\nContent-Length: ")
        .append(std::to_string(message.size()))
        .append("\r\n\r\n")
        .append(message);
}

} // namespace portico::http
