#pragma once
// The rules a connection applies to each request around its dispatch: which heads are refused
// before their body is read, when the client waits for the interim answer, and how the answer
// says whether the connection stays open. Plain functions of the request, the settings and the
// response: they touch no socket. Internal to the server library.

#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/ServiceSettings.hpp"

namespace portico::http {

// What the connection does once a request's head is read, before its body.
enum class BeforeBody {
    Refuse,       // a method other than GET and HEAD, when the settings take only those: the
                  // refusal is answered and the connection closes
    SendContinue, // the client holds its body back until it sees the interim answer
    ReadBody,
};
BeforeBody RuleBeforeBody(const HttpRequest& request, const ServiceSettings& settings);

// Settles the dispatched answer's ending: a HEAD answer withholds its body, and the Connection
// field says whether the connection stays open. True when it closes after this answer.
bool SettleAnswer(const HttpRequest& request, const ServiceSettings& settings,
                  HttpResponse& response);

} // namespace portico::http
