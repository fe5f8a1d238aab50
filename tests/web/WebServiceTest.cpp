/*
 * Tests how a request is matched to a route and answered, mostly by calling DispatchRequest on
 * hand-built requests, and at the end over a real loopback socket. Helpers build route entries
 * whose handlers either answer or pass the request on. Entries go through a fixed order: KeepRoute
 * stores one and returns a reference, RegisterRoute puts it in a method's list, and FreezeRoutes
 * closes the lists. Most tests walk a table of rows and compare status, body and headers with
 * literal values. Separate tables check the raw path and host rules that decide which path appears
 * in the 404 text.
 */
#include "web/WebService.hpp"

#include "files/RequestTarget.hpp"
#include "support/MaskDate.hpp"
#include "support/RawClient.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace portico::web {
namespace {

// Fills the request fields by hand because no parser runs in these tests, so protocol and http11
// have to be kept in agreement here. The default host is well formed on purpose: a malformed one
// empties the path that the 404 body shows.
http::HttpRequest MakeRequest(std::string_view method, std::string_view target,
                              std::string_view host = "127.0.0.1:5500") {
    http::HttpRequest request;
    request.method = method;
    request.target = target;
    request.protocol = "HTTP/1.1";
    request.http11 = true;
    request.host = host;
    return request;
}

// The path is stored unchanged as both the matching and the registered form, so callers have to
// pass it already in lower case and without trailing slashes. For example, "/docs" is what a
// request for "/Docs//" is expected to match. The root flag is derived from the path and is true
// just for "/".
RouteEntry MakeEntry(std::string_view path, bool prefix, std::vector<RouteHandler> handlers) {
    RouteEntry entry;
    entry.matchPath = std::string(path);
    entry.registeredPath = std::string(path);
    entry.prefix = prefix;
    entry.root = path == "/";
    entry.handlers = std::move(handlers);
    return entry;
}

// A handler that answers with its own name, so a test sees which one ran.
RouteHandler Answer(std::string name) {
    return [name = std::move(name)](RequestContext& context) -> std::optional<HttpError> {
        // Only the body is set and no error is returned, so the status stays untouched. That is
        // why rows answered by this handler expect status 0.
        context.response->SetBody(name);
        return std::nullopt;
    };
}

// Handler that declines the request and hands back whatever the rest of the chain returns, so a
// later error is not lost. With a counter it also records that it ran. The pointer is captured as
// is, so the counter has to outlive every dispatch through the handler.
RouteHandler PassOn(int* runs = nullptr) {
    return [runs](RequestContext& context) {
        if (runs != nullptr) {
            ++*runs;
        }
        return ContinueDispatch(context);
    };
}

// The program's own table: one prefix entry for "/" in the GET and HEAD lists whose handler
// finds nothing and passes the request on, as the static route does for a missing file.
struct StaticLikeService {
    WebService service;
    // Counts handler runs for both lists together, since GET and HEAD share one entry. The handler
    // holds the address of this member, so a copied or moved fixture would leave it pointing at
    // the old object.
    int runs = 0;

    StaticLikeService() {
        RouteEntry& entry = service.KeepRoute(MakeEntry("/", true, {PassOn(&runs)}));
        service.RegisterRoute(Method::Get, entry);
        service.RegisterRoute(Method::Head, entry);
        // Freezing comes last because a registration made after it has no effect.
        service.FreezeRoutes();
    }
};

// One request and the complete answer expected for it. An empty contentType means that dispatch
// itself set none.
struct DispatchCase {
    const char* name;
    std::string method;
    std::string target;
    std::string host;
    int status;
    std::string body;
    std::string contentType;
    // Tells a 404 reached through the route from one where no route was tried: 1 for GET and HEAD
    // rows with a known method, 0 for the others.
    int handlerRuns;
};

TEST(WebServiceTest, DispatchAnswersByMethodAndRawPath) {
    const std::string plain = "text/plain; charset=utf-8";
    // The sole entry is a prefix for GET and HEAD, so POST finds no match and gets 404 rather than
    // 405. A control byte or a bad host empties the path, yet a GET still reaches the "/" prefix,
    // hence one run and the body "Cannot GET " with nothing after the blank. Method names are
    // compared exactly, so "get" and "GET " end in 400 before a handler runs. Escaping touches the
    // HTML characters only: "/a&b'c" becomes "/a&amp;b&#39;c", while percent escapes and bytes
    // above 0x7F stay as sent.
    const DispatchCase cases[] = {
        {"GET origin form", "GET", "/missing.js", "127.0.0.1:5500", 404, "Cannot GET /missing.js",
         plain, 1},
        {"HEAD origin form", "HEAD", "/missing.js", "127.0.0.1:5500", 404,
         "Cannot HEAD /missing.js", plain, 1},
        {"POST never reaches the GET route", "POST", "/index.html", "127.0.0.1:5500", 404,
         "Cannot POST /index.html", plain, 0},
        {"PATCH, last of the list", "PATCH", "/x", "127.0.0.1:5500", 404, "Cannot PATCH /x", plain,
         0},
        {"OPTIONS asterisk", "OPTIONS", "*", "127.0.0.1:5500", 404, "Cannot OPTIONS *", plain, 0},
        {"query left out", "DELETE", "/a?x=1", "127.0.0.1:5500", 404, "Cannot DELETE /a", plain, 0},
        {"fragment left out", "GET", "/a#top?x", "127.0.0.1:5500", 404, "Cannot GET /a", plain, 1},
        {"case, escape and slash as sent", "GET", "/Missing%20File.TXT/", "127.0.0.1:5500", 404,
         "Cannot GET /Missing%20File.TXT/", plain, 1},
        {"ampersand and apostrophe", "GET", "/a&b'c", "127.0.0.1:5500", 404,
         "Cannot GET /a&amp;b&#39;c", plain, 1},
        {"angle brackets and double quote", "GET", "/<b>\"x\"</b>", "127.0.0.1:5500", 404,
         "Cannot GET /&lt;b&gt;&#34;x&#34;&lt;/b&gt;", plain, 1},
        {"bytes above 0x7F copied", "GET", "/caf\xC3\xA9", "127.0.0.1:5500", 404,
         "Cannot GET /caf\xC3\xA9", plain, 1},
        {"absolute form", "GET", "http://127.0.0.1:5500/nothing", "", 404, "Cannot GET /nothing",
         plain, 1},
        {"absolute form without path", "GET", "http://127.0.0.1:5500", "", 404, "Cannot GET /",
         plain, 1},
        {"control byte empties the path", "POST", std::string("/a\x01z"), "127.0.0.1:5500", 404,
         "Cannot POST ", plain, 0},
        {"DEL byte empties the path", "GET", "/a\x7Fz", "127.0.0.1:5500", 404, "Cannot GET ", plain,
         1},
        {"port that is not digits", "POST", "/index.html", "127.0.0.1:x", 404, "Cannot POST ",
         plain, 0},
        {"escape of an ASCII byte in the host", "GET", "/a", "%41host", 404, "Cannot GET ", plain,
         1},
        {"unclosed bracket in the host", "GET", "/a", "[::1", 404, "Cannot GET ", plain, 1},
        {"malformed authority of an absolute target", "GET", "http://bad host/a", "", 404,
         "Cannot GET ", plain, 1},
        {"unknown method", "FOO", "/index.html", "127.0.0.1:5500", 400, "Invalid http method", "",
         0},
        {"known method in lower case", "get", "/", "127.0.0.1:5500", 400, "Invalid http method", "",
         0},
        {"method with a trailing blank", "GET ", "/", "127.0.0.1:5500", 400, "Invalid http method",
         "", 0},
    };
    for (const DispatchCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new fixture for each row starts the run counter at 0, so the expected count belongs to
        // this request alone.
        StaticLikeService fixture;
        http::HttpRequest request = MakeRequest(row.method, row.target, row.host);
        http::HttpResponse response;

        fixture.service.DispatchRequest(request, response);

        EXPECT_EQ(response.Status(), row.status);
        EXPECT_EQ(response.Body(), row.body);
        EXPECT_EQ(response.ContentType(), row.contentType);
        EXPECT_EQ(response.Header("Allow"), "");
        EXPECT_EQ(fixture.runs, row.handlerRuns);
    }
}

// One service handles three requests in a row, with a new request and response each time, so
// leftovers could come only from the service. The 301-character path goes first: if its text were
// kept, the much shorter body for "/a" would show the remains. The last target also needs
// escaping, which checks that path after plain ones.
TEST(WebServiceTest, LaterRequestsCarryNothingOfEarlierOnes) {
    StaticLikeService fixture;
    const std::string longPath = "/" + std::string(300, 'q');
    for (const std::string& target : {longPath, std::string("/a"), std::string("/b&")}) {
        // The trace label is cut to ten characters so that a failure doesn't print the long path.
        SCOPED_TRACE(target.substr(0, 10));
        http::HttpRequest request = MakeRequest("GET", target);
        http::HttpResponse response;
        fixture.service.DispatchRequest(request, response);
        std::string expected = "Cannot GET " + target;
        if (target == "/b&") {
            expected = "Cannot GET /b&amp;";
        }
        EXPECT_EQ(response.Body(), expected);
    }
}

// One registration, in the order in which the rows are to be tried.
struct RouteRow {
    Method method;
    const char* path;
    bool prefix;
    const char* answer; // the handler's body, or nullptr for a handler that passes on
};

// Status 0 marks rows where a handler answers without setting a status. An empty allow means the
// response must carry no Allow value.
struct MatchCase {
    const char* name;
    std::vector<RouteRow> routes;
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string allow;
};

// Gives each row its own entry with a single handler, even when two rows share a path, and
// registers them in row order, which is the order dispatch tries them. It freezes the service at
// the end, so a second call on the same service would add nothing.
WebService& Build(WebService& service, const std::vector<RouteRow>& routes) {
    for (const RouteRow& row : routes) {
        RouteHandler handler = row.answer != nullptr ? Answer(row.answer) : PassOn();
        RouteEntry& entry = service.KeepRoute(MakeEntry(row.path, row.prefix, {handler}));
        service.RegisterRoute(row.method, entry);
    }
    service.FreezeRoutes();
    return service;
}

TEST(WebServiceTest, MatchRuleAndMethodNotAllowed) {
    // Exact and prefix entries differ in two ways here. A prefix is compared as plain text, so
    // "/api" takes "/APIX/y", and it doesn't count towards 405. A 405 needs an exact entry for the
    // path under another method and no exact match under the request's own: GET "/x" that passes
    // on ends in 404 although POST "/x" exists. Allow follows the method list and not the
    // registration order, so PUT, GET, HEAD comes out as "GET, HEAD, PUT".
    const MatchCase cases[] = {
        {"exact path ignores case and trailing slashes",
         {{Method::Get, "/docs", false, "docs"}},
         "GET",
         "/Docs//",
         0,
         "docs",
         ""},
        {"exact path does not match a longer one",
         {{Method::Get, "/a", false, "a"}},
         "GET",
         "/a/b",
         404,
         "Cannot GET /a/b",
         ""},
        {"prefix ignores segment boundaries",
         {{Method::Get, "/api", true, "api"}},
         "GET",
         "/APIX/y",
         0,
         "api",
         ""},
        {"root prefix takes the empty matching path",
         {{Method::Get, "/", true, "root"}},
         "GET",
         "//",
         0,
         "root",
         ""},
        {"exact root takes only the root",
         {{Method::Get, "/", false, "root"}},
         "GET",
         "/x",
         404,
         "Cannot GET /x",
         ""},
        {"entries run in registration order",
         {{Method::Get, "/", true, "first"}, {Method::Get, "/", true, "second"}},
         "GET",
         "/x",
         0,
         "first",
         ""},
        {"passing on reaches the next matching entry",
         {{Method::Get, "/", true, nullptr},
          {Method::Get, "/other", false, "other"},
          {Method::Get, "/x", false, "x"}},
         "GET",
         "/x",
         0,
         "x",
         ""},
        {"another method's exact route gives 405",
         {{Method::Get, "/x", false, "x"}},
         "POST",
         "/x",
         405,
         "Method Not Allowed",
         "GET"},
        {"Allow lists every such method in list order",
         {{Method::Put, "/x", false, "x"},
          {Method::Get, "/x", false, "x"},
          {Method::Head, "/x", false, "x"}},
         "DELETE",
         "/x",
         405,
         "Method Not Allowed",
         "GET, HEAD, PUT"},
        {"prefix entries never make a method allowed",
         {{Method::Get, "/", true, "root"}, {Method::Get, "/x", true, "x"}},
         "POST",
         "/x",
         404,
         "Cannot POST /x",
         ""},
        {"no 405 after an exact entry of the own method matched",
         {{Method::Get, "/x", false, nullptr}, {Method::Post, "/x", false, "x"}},
         "GET",
         "/x",
         404,
         "Cannot GET /x",
         ""},
        {"an exact route of another path gives 404",
         {{Method::Get, "/y", false, "y"}},
         "POST",
         "/x",
         404,
         "Cannot POST /x",
         ""},
    };
    for (const MatchCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row needs its own service, because Build freezes the routes and a used one could
        // not take the next row's entries.
        WebService service;
        Build(service, row.routes);
        http::HttpRequest request = MakeRequest(row.method, row.target);
        http::HttpResponse response;

        service.DispatchRequest(request, response);

        EXPECT_EQ(response.Status(), row.status);
        EXPECT_EQ(response.Body(), row.body);
        EXPECT_EQ(response.Header("Allow"), row.allow);
    }
}

// Chains three handlers over two entries: a and b belong to the first, c to the second. Each of a
// and b continues the dispatch, which moves on within the entry before going to the next one. The
// error from c then returns through b and a unchanged and becomes the response's status and body.
TEST(WebServiceTest, HandlersOfOneEntryRunInTurnAndErrorsComeBackThroughThem) {
    WebService service;
    std::vector<std::string> order;
    auto record = [&order](std::string name) {
        return [&order, name](RequestContext& context) {
            order.push_back(name);
            return ContinueDispatch(context);
        };
    };
    RouteEntry& first = service.KeepRoute(MakeEntry("/", true, {record("a"), record("b")}));
    RouteEntry& second = service.KeepRoute(
        MakeEntry("/", true, {[&order](RequestContext&) -> std::optional<HttpError> {
                      order.push_back("c");
                      // Returning an error without continuing ends the chain here, so the 404
                      // fallback isn't used.
                      return HttpError{418, "short and stout"};
                  }}));
    service.RegisterRoute(Method::Get, first);
    service.RegisterRoute(Method::Get, second);
    service.FreezeRoutes();

    http::HttpRequest request = MakeRequest("GET", "/pot");
    http::HttpResponse response;
    service.DispatchRequest(request, response);

    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(response.Status(), 418);
    EXPECT_EQ(response.Body(), "short and stout");
    EXPECT_EQ(response.ContentType(), "text/plain; charset=utf-8");
}

// The late entry is kept before the freeze but registered after it, which separates storing an
// entry from making it reachable. The registration is dropped without an error, and the POST list
// stays empty.
TEST(WebServiceTest, RegistrationEndsWhenRoutesAreFrozen) {
    WebService service;
    RouteEntry& early = service.KeepRoute(MakeEntry("/", true, {Answer("early")}));
    RouteEntry& late = service.KeepRoute(MakeEntry("/late", false, {Answer("late")}));
    service.RegisterRoute(Method::Get, early);
    service.FreezeRoutes();
    service.RegisterRoute(Method::Post, late);

    EXPECT_EQ(service.RoutesOf(static_cast<int>(Method::Get)).size(), 1U);
    EXPECT_TRUE(service.RoutesOf(static_cast<int>(Method::Post)).empty());
    // An index outside the method list yields an empty result, so callers may pass one without
    // checking it first.
    EXPECT_TRUE(service.RoutesOf(-1).empty());
}

// Handlers are counted once per entry and not once per list, so one static route gives 1 although
// it appears under both GET and HEAD.
TEST(WebServiceTest, StaticRouteCountsOneHandlerInTwoLists) {
    WebService service;
    EXPECT_EQ(service.HandlerCount(), 0U);
    service.RegisterStaticRoute("/", "./");
    EXPECT_EQ(service.HandlerCount(), 1U);
    const auto get = service.RoutesOf(static_cast<int>(Method::Get));
    const auto head = service.RoutesOf(static_cast<int>(Method::Head));
    // These sizes are asserted, not just expected, because the lines below index the first element
    // and must not run on an empty list.
    ASSERT_EQ(get.size(), 1U);
    ASSERT_EQ(head.size(), 1U);
    // Compares the entries' identity: both lists have to refer to the same kept entry, not to two
    // equal ones.
    EXPECT_EQ(get[0], head[0]);
    EXPECT_TRUE(get[0]->prefix);
    EXPECT_TRUE(get[0]->root);
}

// An empty rawPath means the target or the host was rejected, as for a tab in the path or the port
// "8x".
struct TargetCase {
    const char* name;
    std::string target;
    std::string host;
    std::string rawPath;
};

TEST(WebServiceTest, RawRequestPathRows) {
    const TargetCase cases[] = {
        {"origin form", "/a/b", "h", "/a/b"},
        {"query", "/a?b", "h", "/a"},
        {"fragment before query", "/a#b?c", "h", "/a"},
        {"absolute form with host header empty", "http://h:1/p?q", "", "/p"},
        {"absolute form wins over the Host header", "http://h/p", "other", "/p"},
        {"asterisk", "*", "h", "*"},
        {"control byte", "/a\tb", "h", ""},
        {"bad host", "/a", "h:8x", ""},
    };
    for (const TargetCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(files::RawRequestPath(row.target, row.host), row.rawPath);
    }
}

TEST(WebServiceTest, HostValidityRows) {
    // An empty host is valid, which absolute targets sent without a Host value rely on. Percent
    // escapes pass for bytes above 0x7F and for "%25", but "%41", an escaped ASCII letter, fails,
    // as do cut-off or non-hex escapes. After a closing bracket only a port may follow, so
    // "[::1]:80" passes and "[::1]x" does not.
    const struct {
        const char* host;
        bool valid;
    } cases[] = {
        {"", true},         {"example.com", true},  {"127.0.0.1:5500", true},
        {"[::1]:80", true}, {"user:pw@host", true}, {"h%C3%A9", true},
        {"a%25b", true},    {"<ok>\"!", true},      {"[::1", false},
        {"[::1]x", false},  {"host:x", false},      {"%4", false},
        {"%41", false},     {"%zz", false},         {"a b", false},
        {"a/b", false},     {"a{b", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(files::IsValidHost(row.host), row.valid);
    }
}

// Runs the whole way from socket bytes to answer bytes. No route is registered, so the 404 comes
// from dispatch alone.
TEST(WebServiceTest, AnswersOverALoopbackSocket) {
    WebService service;
    // Port 0 lets the system pick a free port, which avoids clashes between test runs. A false
    // result means the start succeeded, and Port() then gives the number the client has to use.
    ASSERT_FALSE(service.StartInBackground("127.0.0.1:0"));
    ASSERT_NE(service.Port(), 0);

    testing::RawClient client(service.Port());
    // Both requests go out in one send, so the second may already be waiting while the first is
    // answered. The blank line ends each request, as neither has a body.
    client.Send("GET /missing%20x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                "get / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Both answers keep the connection open, and come in order.
    std::string received = testing::MaskDate(client.ReadAnswerBytes());
    received += testing::MaskDate(client.ReadAnswerBytes());
    const std::string text = "text/plain; charset=utf-8";
    // The 400 is expected with a text/plain type here, while the dispatch table expects none for
    // the same error, so the type is filled in after DispatchRequest.
    EXPECT_EQ(received, testing::MaskedAnswer("404 Not Found", text, "Cannot GET /missing%20x") +
                            testing::MaskedAnswer("400 Bad Request", text, "Invalid http method"));
    // The client is still in scope at this point, so stopping has to work with its connection not
    // yet closed from that side.
    service.Stop();
}

} // namespace
} // namespace portico::web
