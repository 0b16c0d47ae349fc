#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fake_server.hpp"
#include "online/online.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using testutil::FakeAnswer;
using testutil::FakeServer;

namespace {

online::Steps steps() { return {"building the test client", "asking the test service"}; }

online::Request get(const std::string& url) {
    online::Request r;
    r.url = url;
    return r;
}

}  // namespace

TEST(RequestBase, PlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool refused;
    };
    const Case cases[] = {
        {"https://auth.example.invalid/device/start", false},
        {"HTTPS://auth.example.invalid/x", false},
        {"http://127.0.0.1:8080/device/token", false},
        {"http://localhost/x", false},
        {"http://LOCALHOST:1/x", false},
        {"http://[::1]:9/x", false},
        {"http://example.invalid", true},
        {"HTTP://example.invalid/x", true},
        {"http://127.0.0.1.example.invalid/x", true},
        {"http://127.0.0.1@example.invalid/x", true},
        {"http://localhost.example.invalid/x", true},
        {"example.invalid/device/token", true},  // libcurl would guess plain http
        {"/device/token", false},                // no host at all: the client refuses it when sending
        {"", false},
    };
    for (const auto& c : cases) {
        auto refused = online::refuse_plain_http(c.url);
        EXPECT_EQ(refused.has_value(), c.refused) << c.url;
        if (refused) {
            EXPECT_EQ(*refused, "plain http is refused for Nuvra services");
        }
    }
}

TEST(RequestBase, StatusTexts) {
    EXPECT_EQ(online::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(online::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(online::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(online::status_text(299), "299 <unknown status code>");
}

TEST(RequestBase, BaseFromTheEnvironmentExactlyAsSet) {
    const char* var = "NUVRA_TEST_BASE";
    testutil::EnvGuard test_base(var, std::nullopt);
    testutil::EnvGuard gs_url("NUVRA_GS_URL", std::nullopt);
    EXPECT_EQ(online::base_from_env(var, "https://built.in"), "https://built.in");
    for (const char* v : {"", " http://x/ ", "https://a.invalid/"}) {
        setenv(var, v, 1);
        EXPECT_EQ(online::base_from_env(var, "https://built.in"), v);
    }
    setenv(var, "https://\xff.invalid", 1);
    EXPECT_EQ(online::base_from_env(var, "https://built.in"), "https://built.in");
    unsetenv(var);
    EXPECT_TRUE(online::gs_url().starts_with("https://"));
    EXPECT_FALSE(online::gs_url().ends_with("/"));
}

TEST(RequestBase, RefusedUrlIsNotSent) {
    FakeServer f;
    auto r = get("http://example.invalid/x");
    EXPECT_EQ(testutil::error_text([&] { online::send(r, steps()); }),
              "asking the test service: plain http is refused for Nuvra services");
    r.secret = false;
    r.url = "ftp://127.0.0.1:" + std::to_string(f.port()) + "/x";
    EXPECT_TRUE(testutil::error_text([&] { online::send(r, steps()); }).starts_with("asking the test service: "));
    EXPECT_EQ(f.requests().size(), 0u);
}

// The limit counts from connecting to the last body byte: a late head fails the sending step, a body
// that stops half-way is the body's failure.
TEST(RequestBase, OneLimitForHeadAndBody) {
    FakeServer f;
    f.script("/held", {FakeAnswer{.body = "{}", .hold = "never"}});
    f.script("/stalled", {FakeAnswer{.body = std::string(1000, 'x'), .stall_after = 10}});
    online::TimeLimit limit(std::chrono::seconds(2));
    auto started = std::chrono::steady_clock::now();
    std::string held = testutil::error_text([&] { online::send(get(f.base() + "/held"), steps()); });
    EXPECT_TRUE(held.starts_with("asking the test service: ")) << held;
    EXPECT_NE(held.find("timed out"), std::string::npos) << held;

    online::Answer stalled = online::send(get(f.base() + "/stalled"), steps());
    EXPECT_EQ(stalled.status, 200);
    ASSERT_TRUE(stalled.body_failure.has_value());
    EXPECT_NE(stalled.body_failure->text().find("timed out"), std::string::npos) << stalled.body_failure->text();
    EXPECT_THROW(stalled.read_body(), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));  // twice the limit, not hung
}

TEST(RequestBase, AnUnwantedBodyIsNotRead) {
    FakeServer f;
    // The whole body would never arrive; an answer that does not want it ends at once all the same.
    f.script("/refused", {FakeAnswer{.status = 503, .body = std::string(100000, 'x'), .stall_after = 1}});
    auto r = get(f.base() + "/refused");
    r.wants_body = [](long status) { return status == 200; };
    // Reading the body would run into the limit and fail it: no failure means it was never read.
    online::TimeLimit limit(std::chrono::seconds(60));
    auto started = std::chrono::steady_clock::now();
    online::Answer a = online::send(r, steps());
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.body_failure.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// What an answer may hold in memory is bounded (here 256 KiB, 64 MiB in use) for every request sent
// side by side: a success body past the bound, or declared past it, fails as too large long before
// the time limit (which would end it with "timed out"), an endless error body is kept up to its
// first 64 KiB, and the request beside them is answered whole.
TEST(RequestBase, AnAnswerHoldsNoMoreThanItsBound) {
    FakeServer f;
    testutil::route_oversized(f);
    f.serve("/plain", std::string(200000, 'p'));
    online::TimeLimit limit(std::chrono::seconds(120));
    const std::string paths[] = {"/endless", "/declared", "/endless-error", "/plain"};
    std::vector<online::Sending> sendings;
    for (const auto& path : paths) {
        auto r = get(f.base() + path);
        r.max_body = 256 * 1024;
        sendings.push_back({r, steps()});
    }
    auto outcomes = online::send_all(sendings);
    ASSERT_EQ(outcomes.size(), 4u);
    for (size_t i : {0, 1}) {
        SCOPED_TRACE(paths[i]);
        const online::Answer& a = outcomes[i].get();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(testutil::error_text([&] { a.read_body(); }), "response body larger than 262144 bytes");
    }
    const online::Answer& error = outcomes[2].get();
    EXPECT_EQ(error.status, 503);
    EXPECT_EQ(error.read_body(), std::string(64 * 1024, 'x'));
    EXPECT_EQ(outcomes[3].get().read_body(), std::string(200000, 'p'));

    // The bound in use is the one every other client keeps.
    EXPECT_EQ(online::Request{}.max_body, http::kMaxKeptBody);
}

TEST(RequestBase, HeadersBodyAndTheTokenOnRedirects) {
    FakeServer f;
    FakeServer other;
    f.script("/same", {FakeAnswer{.status = 302, .headers = {{"Location", "/final"}}}});
    f.script("/final", {FakeAnswer{.body = "same"}});
    f.script("/away", {FakeAnswer{.status = 307, .headers = {{"Location", other.base() + "/elsewhere"}}}});
    other.script("/elsewhere", {FakeAnswer{.body = "away"}});

    auto r = get(f.base() + "/same");
    r.method = "POST";
    r.bearer = "tok-1";
    r.json_body = R"({"a":1})";
    online::Answer a = online::send(r, steps());
    EXPECT_EQ(a.read_body(), "same");
    auto first = f.requests().at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.body, R"({"a":1})");
    EXPECT_EQ(first.user_agent, "nuvra-launcher/0.4.4");
    EXPECT_EQ(first.header("Authorization").value_or(""), "Bearer tok-1");
    EXPECT_EQ(first.header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(f.requests().at(1).header("Authorization").value_or(""), "Bearer tok-1");

    r.url = f.base() + "/away";
    EXPECT_EQ(online::send(r, steps()).read_body(), "away");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests().at(0).header("Authorization").has_value());
}

TEST(RequestBase, ASecretIsNotRedirectedToPlainHttpElsewhere) {
    FakeServer f;
    FakeServer other;
    // A name of its own, not one of this machine's for the plain http rule, that still reaches `other`.
    const std::string elsewhere = "http://nuvra.localhost:" + std::to_string(other.port());
    for (int status : {307, 308, 302}) {
        f.script("/away", {FakeAnswer{.status = status, .headers = {{"Location", elsewhere + "/elsewhere"}}}});
        other.script("/elsewhere", {FakeAnswer{.body = "away"}});
        other.clear_log();
        auto r = get(f.base() + "/away");
        r.method = "POST";
        r.bearer = "tok-1";
        r.json_body = R"({"device_code":"dc-secret"})";
        EXPECT_EQ(testutil::error_text([&] { online::send(r, steps()); }),
                  "asking the test service: refusing a redirect: plain http is refused for Nuvra services")
            << status;
        EXPECT_TRUE(other.requests().empty()) << status;

        // Without a secret the same redirect is followed.
        r.secret = false;
        r.bearer.reset();
        r.json_body.reset();
        EXPECT_EQ(online::send(r, steps()).read_body(), "away") << status;
        EXPECT_EQ(other.requests().size(), 1u) << status;
    }
}
