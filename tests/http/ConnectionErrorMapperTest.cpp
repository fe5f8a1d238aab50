/*
 * Runs MapConnectionFailure over a table of request failures and compares the status and message
 * it returns with the expected pair. Several rows carry a text that would suit a different answer,
 * so the table pins down which condition wins as well as what each one yields.
 */
#include "http/ConnectionErrorMapper.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace portico::http {
namespace {

TEST(ConnectionErrorMapperTest, FirstMatchingRowDecides) {
    struct Case {
        const char* name;
        RequestFailure failure;
        int status;
        std::string_view message;
    };
    const std::error_code reset = asio::error::connection_reset;
    const std::error_code timedOut = asio::error::timed_out;
    // The text "timeout" makes a Malformed failure a 408, yet the same text expects 431 with
    // HeadTooLarge, 413 with BodyTooLarge and 502 with a reset socket. The kind therefore has to
    // be examined before the text, and a socket failure is judged by its error code.
    const Case cases[] = {
        {"head too large",
         {FailureKind::HeadTooLarge, "timeout", {}},
         431,
         "Request Header Fields Too Large"},
        {"socket timed out", {FailureKind::Socket, "x", timedOut}, 408, "Request Timeout"},
        {"other socket failure, whatever its text",
         {FailureKind::Socket, "timeout", reset},
         502,
         "Bad Gateway"},
        {"body too large",
         {FailureKind::BodyTooLarge, "timeout", {}},
         413,
         "Request Entity Too Large"},
        {"malformed text containing timeout",
         {FailureKind::Malformed, "cannot find http request method in \"timeout\\r\\n\"", {}},
         408,
         "Request Timeout"},
        {"only the lower-case word counts",
         {FailureKind::Malformed, "TimeOut", {}},
         400,
         "TimeOut"},
        {"a refused method: 405", {FailureKind::MethodRefused, {}, {}}, 405, "Method Not Allowed"},
        {"anything else: 400 with the text",
         {FailureKind::Malformed, "unexpected EOF", {}},
         400,
         "unexpected EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionError error = MapConnectionFailure(c.failure);
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.message, c.message);
    }
}

} // namespace
} // namespace portico::http
