/*
 * Decides from a request's head what happens before its body is read, and after dispatch whether
 * the connection stays open.
 */
#include "http/ConnectionRules.hpp"

namespace portico::http {

BeforeBody RuleBeforeBody(const HttpRequest& request, const ServiceSettings& settings) {
    // Tested before Expect, so a refused client is not invited to send its body.
    if (settings.getAndHeadOnly && request.method != "GET" && request.method != "HEAD") {
        return BeforeBody::Refuse;
    }
    if (request.Header("Expect") == "100-continue") {
        return BeforeBody::SendContinue;
    }
    return BeforeBody::ReadBody;
}

bool SettleAnswer(const HttpRequest& request, const ServiceSettings& settings,
                  HttpResponse& response) {
    // Only for a dispatched request, so the failure answers, formed without dispatch, always
    // carry their body.
    if (request.method == "HEAD") {
        response.SetSkipBody();
    }
    const bool closeAfter =
        !settings.keepAlive || request.connectionClose || response.ConnectionClose();
    if (closeAfter) {
        response.SetConnectionClose();
    } else if (!request.http11) {
        // Before HTTP/1.1 closing is the default, so staying open must be announced.
        response.SetHeader("Connection", "keep-alive");
    }
    return closeAfter;
}

} // namespace portico::http
