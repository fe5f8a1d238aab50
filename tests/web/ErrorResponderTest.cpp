/*
 * Checks that an error answer replaces what was already put in the response. The first test calls
 * ErrorResponder directly over a table of earlier contents; the second goes through
 * WebService::RespondToError and expects the same plain-text form.
 */
#include "web/ErrorResponder.hpp"

#include "support/CountingStream.hpp"
#include "web/WebService.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace portico::web {
namespace {

// One row: what the response holds before the error, then the error's status and its message,
// which is also the body expected.
struct ResponderCase {
    const char* name;
    const char* earlierType;
    const char* earlierBody;
    bool earlierStream;
    int status;
    const char* message;
};

TEST(ErrorResponderTest, ReplacesStatusTypeAndBodyAndKeepsOtherHeaders) {
    const ResponderCase cases[] = {
        {"fresh response", "", "", false, 404, "Cannot GET /x"},
        {"earlier html answer", "text/html; charset=utf-8", "<p>old</p>", false, 500, "broken"},
        {"earlier file stream", "image/png", "", true, 413, "Request Entity Too Large"},
        {"empty message", "text/css", "a{}", false, 400, ""},
    };
    for (const ResponderCase& row : cases) {
        SCOPED_TRACE(row.name);
        http::HttpResponse response;
        response.SetStatus(200);
        response.SetContentType(row.earlierType);
        response.SetHeader("X-Kept", "yes");
        response.SetBody(row.earlierBody);
        int closes = 0;
        // The stream counts its closes in the local above: the row with a stream expects exactly
        // one close, the others none.
        if (row.earlierStream) {
            response.SetBodyStream(std::make_unique<testing::CountingStream>(closes), 10);
        }

        ErrorResponder{}.Respond(HttpError{row.status, row.message}, response);

        EXPECT_EQ(response.Status(), row.status);
        EXPECT_EQ(response.ContentType(), "text/plain; charset=utf-8");
        EXPECT_EQ(response.Body(), row.message);
        EXPECT_EQ(response.Stream(), nullptr);
        EXPECT_EQ(closes, row.earlierStream ? 1 : 0);
        EXPECT_EQ(response.Header("X-Kept"), "yes");
    }
}

// The service is never started; RespondToError fills the response in place, and the earlier
// text/html must give way.
TEST(ErrorResponderTest, EngineFailuresTakeTheSameForm) {
    WebService service;
    http::HttpResponse response;
    response.SetContentType("text/html");
    service.RespondToError(431, "Request Header Fields Too Large", response);
    EXPECT_EQ(response.Status(), 431);
    EXPECT_EQ(response.ContentType(), "text/plain; charset=utf-8");
    EXPECT_EQ(response.Body(), "Request Header Fields Too Large");
}

} // namespace
} // namespace portico::web
