/*
 * Exercises the HTTP helpers: `status_text` formatting, `path_segment` escaping, and
 * `Client::send` against a local `FakeServer`. Each `Send` test starts its own server and client
 * and registers routes before it sends anything. The server records each request and counts
 * connections, so a test can check the user agent and connection reuse after the answers come
 * back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "base/http.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
using testutil::FakeRoute;

namespace {

// A code with a known phrase comes back as code plus phrase. One without a phrase, like 599, comes
// back as the bare number.
TEST(StatusText, UsesTheStandardReasonPhrases) {
    struct Case {
        long code;
        const char* text;
    };
    for (const auto& c : {Case{200, "200 OK"}, Case{206, "206 Partial Content"}, Case{404, "404 Not Found"},
                          Case{403, "403 Forbidden"}, Case{416, "416 Range Not Satisfiable"},
                          Case{429, "429 Too Many Requests"}, Case{503, "503 Service Unavailable"}, Case{599, "599"}}) {
        EXPECT_EQ(http::status_text(c.code), c.text);
    }
}

// Space, slash, `?`, `#`, `%`, control bytes and non-ASCII bytes are percent-escaped, while `+`
// and `.` pass through. A segment that is only "." or ".." has every dot escaped, because either
// would move through the path. "..." stays as it is, and empty input gives empty output.
TEST(PathSegment, EscapesWhatWouldChangeTheUrl) {
    struct Case {
        std::string text;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"1.20.1", "1.20.1"},
             {"1.14 Pre-Release 5", "1.14%20Pre-Release%205"},
             {"3D Shareware v1.34", "3D%20Shareware%20v1.34"},
             {"0.4.8+build.155", "0.4.8+build.155"},
             {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
             {std::string("x\0y\n", 4), "x%00y%0A"},
             {"\xC3\xA9", "%C3%A9"},
             {"..", "%2E%2E"},
             {".", "%2E"},
             {"...", "..."},
             {"", ""},
         }) {
        EXPECT_EQ(http::path_segment(c.text), c.want) << c.text;
    }
}

// An error status comes back as a `Response`, not an exception, with its body and headers
// readable.
TEST(Send, AnswersEveryStatusWithItsBodyAndDecodesGzip) {
    testutil::FakeServer server;
    http::Client client;
    server.route("/missing", FakeRoute{.mode = FakeRoute::Mode::status, .status = 404});
    server.route("/packed", FakeRoute{.mode = FakeRoute::Mode::gzip, .body = std::string(5000, 'q')});

    http::Response r = client.send({.url = server.base() + "/missing"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "status 404");
    EXPECT_EQ(r.header("content-type"), "text/plain");

    r = client.send({.url = server.base() + "/packed"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(5000, 'q'));
    // Every request carries the client's fixed user agent.
    EXPECT_EQ(server.requests().back().user_agent, "nuvra-launcher/0.4.4");

    // Both requests went over one connection.
    EXPECT_EQ(server.connections(), 1u);
}

// The body kept in memory stops at its bound (a parameter; 64 MiB in use) long before the time
// limit: a success body past it fails, a Content-Length past it is refused at its first bytes (the
// rest would never come), an error body is answered cut at its own bound.
TEST(Send, TheBodyKeptStopsAtItsBound) {
    testutil::FakeServer server;
    http::Client client;
    testutil::route_oversized(server);
    server.serve("/whole", std::string(256 * 1024, 'w'));
    auto options = [&](const char* path) {
        return http::Transfer::Options{
            .url = server.base() + path, .timeout = 120s, .max_body = 256 * 1024, .max_error_body = 1000};
    };
    // Both routes fail with the bound given in bytes: 256 * 1024 = 262144.
    for (const char* path : {"/endless", "/declared"}) {
        SCOPED_TRACE(path);
        try {
            client.send(options(path));
            ADD_FAILURE() << "answered";
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), "response body larger than 262144 bytes");
        }
    }
    // An error status is not thrown; its body is cut at `max_error_body`, 1000 bytes here.
    http::Response error = client.send(options("/endless-error"));
    EXPECT_EQ(error.status, 503);
    EXPECT_EQ(error.body, std::string(1000, 'x'));
    // A body of exactly the bound, 262144 bytes, is still accepted whole.
    EXPECT_EQ(client.send(options("/whole")).body.size(), 256u * 1024);
}

TEST(Send, TimeOutsAndRefusedConnectionsFailWithLibcurlsText) {
    testutil::FakeServer server;
    http::Client client;
    // The 5 s delay is far past the 200 ms time-out below, so the time-out must fire first.
    server.route("/late", FakeRoute{.body = "x", .delay = 5s});
    try {
        client.send({.url = server.base() + "/late", .timeout = 200ms});
        ADD_FAILURE() << "no time-out";
    } catch (const Error& e) {
        EXPECT_NE(e.text().find("timed out"), std::string::npos) << e.text();
    }

    // The port comes from a server destroyed at the end of the block, so nothing listens there.
    // "onnect" matches libcurl's text whether it is capitalised or not.
    int port;
    {
        testutil::FakeServer gone;
        port = gone.port();
    }
    try {
        client.send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
        ADD_FAILURE() << "connected to a closed port";
    } catch (const Error& e) {
        EXPECT_NE(e.text().find("onnect"), std::string::npos) << e.text();
    }
}

}  // namespace
