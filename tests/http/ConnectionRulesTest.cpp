/*
 * Checks the two decisions a connection takes around a request: RuleBeforeBody, made from the head
 * before the body is read, and SettleAnswer, made once the handler has filled in its response. The
 * second test also passes the settled response to BuildResponseHead, so the returned decision and
 * the header text sent to the client are held to the same expectation. Settings and messages are
 * built afresh for each row, and no state carries over.
 */
#include "http/ConnectionRules.hpp"

#include "http/ResponseWriter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace portico::http {
namespace {

TEST(ConnectionRulesTest, HeadDecidesWhatHappensBeforeTheBody) {
    struct Case {
        const char* name;
        std::string_view method;
        std::string_view expect; // the Expect field's value, if any
        bool getAndHeadOnly;
        BeforeBody expected;
    };
    const Case cases[] = {
        {"plain GET", "GET", "", false, BeforeBody::ReadBody},
        {"POST asking for the interim answer", "POST", "100-continue", false,
         BeforeBody::SendContinue},
        {"only the exact value asks for it", "POST", "100-Continue", false, BeforeBody::ReadBody},
        {"other expectations are not answered", "POST", "something", false, BeforeBody::ReadBody},
        {"POST where only GET and HEAD are taken", "POST", "", true, BeforeBody::Refuse},
        {"refusal comes before the interim answer", "PUT", "100-continue", true,
         BeforeBody::Refuse},
        {"GET where only GET and HEAD are taken", "GET", "100-continue", true,
         BeforeBody::SendContinue},
        {"HEAD where only GET and HEAD are taken", "HEAD", "", true, BeforeBody::ReadBody},
        {"methods are case-sensitive", "get", "", true, BeforeBody::Refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.method = c.method;
        // The 100-continue expectation belongs to HTTP/1.1, so the rows are posed as requests of
        // that version.
        request.http11 = true;
        // An empty value in the table means that the request has no Expect field at all, not a
        // field with an empty value. No parser runs here, so the name is pushed in its canonical
        // spelling.
        if (!c.expect.empty()) {
            request.headers.push_back({"Expect", c.expect});
        }
        ServiceSettings settings;
        settings.getAndHeadOnly = c.getAndHeadOnly;
        EXPECT_EQ(RuleBeforeBody(request, settings), c.expected);
    }
}

// The head that goes out says what the connection does next: checked as built for the wire.
TEST(ConnectionRulesTest, AnswerSaysWhetherTheConnectionStaysOpen) {
    struct Case {
        const char* name;
        std::string_view method;
        bool http11;
        bool clientCloses;  // the request said Connection: close
        bool keepAlive;     // the setting
        bool handlerCloses; // the handler set Connection: close
        bool closeAfter;
        std::string_view connectionLine; // the Connection line in the head, if any
        bool skipsBody;
    };
    // An open HTTP/1.1 connection needs no Connection line because staying open is that version's
    // default. HTTP/1.0 closes by default, so an open connection has to be announced with
    // keep-alive.
    const Case cases[] = {
        {"HTTP/1.1 stays open", "GET", true, false, true, false, false, "", false},
        {"HTTP/1.0 stays open only saying so", "GET", false, false, true, false, false,
         "Connection: keep-alive\r\n", false},
        {"the client closes", "GET", true, true, true, false, true, "Connection: close\r\n", false},
        {"HTTP/1.0 client closes", "GET", false, true, true, false, true, "Connection: close\r\n",
         false},
        {"the handler closes", "GET", true, false, true, true, true, "Connection: close\r\n",
         false},
        {"keep-alive off closes every connection", "GET", true, false, false, false, true,
         "Connection: close\r\n", false},
        {"HEAD withholds the body", "HEAD", true, false, true, false, false, "", true},
        {"HEAD over HTTP/1.0 that closes", "HEAD", false, true, true, false, true,
         "Connection: close\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.method = c.method;
        request.http11 = c.http11;
        request.connectionClose = c.clientCloses;
        ServiceSettings settings;
        settings.keepAlive = c.keepAlive;
        // Without a Date line the head does not depend on the clock, and an empty value can be
        // passed for BuildResponseHead's third argument.
        settings.sendDateHeader = false;
        HttpResponse response;
        response.SetContentType("text/plain");
        response.SetBody("hello");
        if (c.handlerCloses) {
            response.SetHeader("Connection", "close");
        }

        // SettleAnswer has to run first: it writes its decision into the response, and both
        // SkipBody and BuildResponseHead below read it from there.
        EXPECT_EQ(SettleAnswer(request, settings, response), c.closeAfter);
        EXPECT_EQ(response.SkipBody(), c.skipsBody);
        std::string head;
        BuildResponseHead(response, settings, {}, head);
        const auto firstConnection = head.find("Connection:");
        if (c.connectionLine.empty()) {
            EXPECT_EQ(firstConnection, std::string::npos) << head;
        } else {
            EXPECT_NE(head.find(c.connectionLine), std::string::npos) << head;
            // Searching from one past the first hit catches a head that carries a second
            // Connection line, such as keep-alive next to close. If there was no first hit, npos +
            // 1 wraps to 0 and the search covers the whole head; the check above has then already
            // failed.
            EXPECT_EQ(head.find("Connection:", firstConnection + 1), std::string::npos) << head;
        }
    }
}

} // namespace
} // namespace portico::http
