/*
 * Tests the public-server and partner catalogue commands side by side through the Catalogues
 * fixture. One table of transport and envelope faults runs against both lists, checking that each
 * fails the same way under its own context text. Further tests check that the requests carry
 * nothing of the signed-in user and are not retried. They also check that public-server entries
 * are passed on in a fixed shape with their order kept, that a single bad entry fails the list,
 * and that each list gives up after its own time limit. kLists holds each command with its path
 * and the three prefixes its errors start with.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalogue_fixture.hpp"
#include "online/online.hpp"
#include "online/public_servers.hpp"

using namespace catalogue_test;

namespace {

// The two public catalogues side by side: what each says for the same fault.
struct List {
    const char* command;
    const char* path;
    // asking starts a failure to get any answer at all. refused comes before a non-success status,
    // which is followed by its code and reason. reading starts a failure to read or decode the
    // body.
    const char* asking;
    const char* refused;
    const char* reading;
};
constexpr List kLists[] = {
    {"launcher_public_servers", kPublicPath, "asking for public servers: ", "the public-server API returned ",
     "reading public servers: "},
    {"launcher_partners", kPartnersPath, "asking the game-server API for partners: ", "the partner API returned ",
     "reading the partner list: "},
};

// Only the required fields. kMinimalServerOut is the reply for it: every optional text is null and
// the players list is empty.
constexpr const char* kMinimalServer =
    R"({"id":1,"slug":"s","name":"N","address":"a:1","gameVersion":"1.21","loader":"paper","status":{"online":true,"players":{"online":0,"max":10},"version":"v","motd":"m","checkedAt":"t"}})";
constexpr const char* kMinimalServerOut =
    R"({"id":1,"slug":"s","name":"N","shortDescription":null,"description":null,"iconUrl":null,"bannerUrl":null,"address":"a:1","gameVersion":"1.21","loader":"paper","accentColor":null,"status":{"online":true,"players":{"online":0,"max":10,"list":[]},"version":"v","motd":"m","checkedAt":"t"}})";

// Wraps comma-joined entries in the data envelope, so "A,B" becomes {"data":[A,B]}.
std::string data(const std::string& entries) { return R"({"data":[)" + entries + "]}"; }

}  // namespace

TEST_F(Catalogues, BothListsFailAlike) {
    // Held for the whole test, so the cases that are never answered or that stall end after two
    // seconds, not after each list's own longer limit.
    online::TimeLimit limit(std::chrono::seconds(2));
    // Exact compares the whole reply. Asking and Reading check three things: the context prefix,
    // that a cause follows it, and that text occurs somewhere in the reply.
    enum Expect { Exact, Asking, Reading };
    struct Case {
        FakeAnswer answer;
        Expect expect;
        const char* text;  // Exact: the whole answer; else the cause that follows the context, if any
    };
    // A 204 with no body is not a refusal: its empty body fails to parse instead. A 599 has no
    // standard reason phrase. A reply never sent fails while asking, and one that stalls after
    // four bytes fails while reading. An unknown next key is ignored and surrounding white space
    // is accepted. Trailing data, a duplicate, null or missing data key are rejected.
    const Case cases[] = {
        {FakeAnswer{.status = 404, .body = R"({"data":[]})"}, Exact, "404 Not Found"},
        {FakeAnswer{.status = 500, .body = R"({"data":[]})"}, Exact, "500 Internal Server Error"},
        {FakeAnswer{.status = 599, .body = ""}, Exact, "599 <unknown status code>"},
        {FakeAnswer{.status = 204, .body = ""}, Reading, "EOF while parsing"},
        {FakeAnswer{.body = R"({"data":[]})", .hold = "never"}, Asking, ""},
        {FakeAnswer{.body = R"({"data":[]})", .stall_after = 4}, Reading, ""},
        {ok("{}"), Reading, "missing field `data`"},
        {ok(R"({"data":null})"), Reading, "invalid type: null, expected a sequence"},
        {ok(R"({"data":[]} [])"), Reading, "trailing"},
        {ok(R"({"data":[],"data":[]})"), Reading, "duplicate field `data`"},
        {ok(R"({"data":[],"next":"/launcher/x?page=2"})"), Exact, "[]"},
        {ok(R"( {"data":[]} )"), Exact, "[]"},
    };
    for (const auto& list : kLists) {
        for (const auto& c : cases) {
            Answer a = answer(list.command, list.path, c.answer);
            // Only Asking cases use the asking prefix; Exact cases use no context at all.
            const std::string context = c.expect == Asking ? list.asking : list.reading;
            if (c.expect == Exact) {
                // "[]" is the one success. Any other Exact text is a status, so for partners a 404
                // becomes "the partner API returned 404 Not Found".
                const std::string want = std::string_view(c.text) == "[]" ? "[]" : list.refused + std::string(c.text);
                EXPECT_EQ(a.text, want) << list.command;
                EXPECT_EQ(a.ok, want == "[]");
            } else {
                EXPECT_FALSE(a.ok);
                // The length check makes sure a cause follows the prefix. The find cannot do that
                // for an empty text, because it always matches at position 0.
                EXPECT_TRUE(a.text.starts_with(context) && a.text.size() > context.size()) << a.text;
                EXPECT_NE(a.text.find(c.text), std::string::npos) << a.text;
            }
        }
        // An empty base sends nothing and fails under the asking context. F2's base is put back
        // before the next list runs.
        setenv("NUVRA_GS_URL", "", 1);
        Answer a = call(list.command);
        EXPECT_TRUE(a.text.starts_with(list.asking)) << a.text;
        setenv("NUVRA_GS_URL", f2.base().c_str(), 1);
    }
}

TEST_F(Catalogues, TheRequestCarriesNothingOfTheUser) {
    f2.script(kPublicPath, {ok(R"({"data":[]})")});
    f2.script(kPartnersPath, {ok(R"({"data":[]})")});
    // The base ends in three slashes, yet the targets checked below have a single slash, so these
    // lists drop trailing slashes when they build the request.
    setenv("NUVRA_GS_URL", (f2.base() + "///").c_str(), 1);
    for (const auto& list : kLists) EXPECT_EQ(call(list.command).text, "[]");
    const auto asked = f2.requests();
    // One request per command, logged in call order.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].target, "/launcher/public-servers");
    EXPECT_EQ(asked[1].target, "/launcher/partners");
    for (const auto& r : asked) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.user_agent, "nuvra-launcher/0.4.4");
        EXPECT_EQ(r.body, "");
        // No header value anywhere contains the token, and the two headers that would carry
        // credentials are absent.
        for (const auto& [name, value] : r.headers) {
            EXPECT_EQ(value.find(kToken), std::string::npos) << name;
        }
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
    }
    // No retry after a failure either.
    f2.clear_log();
    // Both lists are refused. The log was cleared just before, so a count of two shows that each
    // failure was asked only once.
    f2.script(kPublicPath, {FakeAnswer{.status = 503}});
    f2.script(kPartnersPath, {FakeAnswer{.status = 503}});
    for (const auto& list : kLists) EXPECT_FALSE(call(list.command).ok);
    EXPECT_EQ(f2.requests().size(), 2u);
}

TEST_F(Catalogues, PublicServersArePassedOnUnchanged) {
    // Extreme values pass through as given: the lowest 64-bit id, the highest 32-bit player count,
    // a max of 0, an empty version and a javascript: URL. The escaped characters come out as raw
    // UTF-8, because the expected literal is an ordinary string, while the escaped newline stays
    // escaped.
    const std::string full =
        R"({"id":-9223372036854775808,"slug":"sky","name":"Sky \u00ab1\u00bb","shortDescription":"s","description":"d\nd","iconUrl":"javascript:x","bannerUrl":"b","address":"play.x:25565","gameVersion":"1.21","loader":"paper","accentColor":"#ff0","status":{"online":false,"players":{"online":4294967295,"max":0,"list":["Ann","Bo"]},"version":"","motd":"\u00a7a","checkedAt":"yesterday"}})";
    // Explicit nulls stay null, while the unknown extra object and the unknown key inside players
    // are dropped. The absent player list becomes [], so the reply equals the minimal one.
    const std::string nulls =
        R"({"id":1,"slug":"s","name":"N","shortDescription":null,"description":null,"iconUrl":null,"bannerUrl":null,"address":"a:1","gameVersion":"1.21","loader":"paper","accentColor":null,"extra":{"x":1},"status":{"online":true,"players":{"online":0,"max":10,"who":[]},"version":"v","motd":"m","checkedAt":"t"}})";
    struct Case {
        std::string entries;
        std::string want;
    };
    // The last want is only the start of the reply: the minimal entry followed by the full one,
    // which shows that the order is kept.
    const Case cases[] = {
        {kMinimalServer, std::string("[") + kMinimalServerOut + "]"},
        {nulls, std::string("[") + kMinimalServerOut + "]"},
        {full,
         "[{\"id\":-9223372036854775808,\"slug\":\"sky\",\"name\":\"Sky \u00ab1\u00bb\",\"shortDescription\":\"s\","
         "\"description\":\"d\\nd\",\"iconUrl\":\"javascript:x\",\"bannerUrl\":\"b\",\"address\":\"play.x:25565\","
         "\"gameVersion\":\"1.21\",\"loader\":\"paper\",\"accentColor\":\"#ff0\",\"status\":{\"online\":false,"
         "\"players\":{\"online\":4294967295,\"max\":0,\"list\":[\"Ann\",\"Bo\"]},\"version\":\"\",\"motd\":"
         "\"\u00a7a\","
         "\"checkedAt\":\"yesterday\"}}]"},
        {std::string(kMinimalServer) + "," + full,
         std::string("[") + kMinimalServerOut + ",{\"id\":-9223372036854775808" /* order kept */},
    };
    for (const auto& c : cases) {
        Answer a = answer("launcher_public_servers", kPublicPath, ok(data(c.entries)));
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_TRUE(a.text.starts_with(c.want)) << a.text;
        // Only complete wants, those ending in ], are compared in full.
        if (c.want.ends_with("]")) {
            EXPECT_EQ(a.text, c.want);
        }
    }
}

TEST_F(Catalogues, OneBadPublicServerFailsTheList) {
    // Copies kMinimalServer with the first occurrence of from replaced by to. from must occur, or
    // replace throws on npos.
    auto with = [](std::string_view from, std::string_view to) {
        std::string s = kMinimalServer;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Numbers are held to their ranges: -1 and 2^32 for the player count, and a string, a fraction
    // or 2^63 for the id.
    const std::pair<std::string, const char*> cases[] = {
        {with(R"(,"status":{"online":true,"players":{"online":0,"max":10},"version":"v","motd":"m","checkedAt":"t"})",
              ""),
         "missing field `status`"},
        {with(R"("address":"a:1",)", ""), "missing field `address`"},
        {with(R"("max":10)", R"("max":10,"list":null)"), "invalid type: null, expected a sequence"},
        {with(R"("online":0)", R"("online":-1)"), "expected u32"},
        {with(R"("online":0)", R"("online":4294967296)"), "expected u32"},
        {with(R"("id":1)", R"("id":"7")"), "expected i64"},
        {with(R"("id":1)", R"("id":7.5)"), "expected i64"},
        {with(R"("id":1)", R"("id":9223372036854775808)"), "expected i64"},
        {with(R"("slug":"s")", R"("slug":"s","slug":"t")"), "duplicate field `slug`"},
        {with(R"("online":true)", R"("online":1)"), "expected a boolean"},
        {with(R"("checkedAt":"t")", R"("checkedAt":1)"), "expected a string"},
    };
    for (const auto& [entry, why] : cases) {
        // The bad entry follows kMinimalServerOut used as input. That shows the reply shape itself
        // reads as valid, and that one good entry does not save the list.
        Answer a =
            answer("launcher_public_servers", kPublicPath, ok(data(std::string(kMinimalServerOut) + "," + entry)));
        EXPECT_FALSE(a.ok) << entry;
        EXPECT_TRUE(a.text.starts_with("reading public servers: ")) << a.text;
        EXPECT_NE(a.text.find(why), std::string::npos) << a.text;
        EXPECT_NE(a.text.find(" at line 1 column "), std::string::npos) << a.text;
    }
}

// The product's own limits, once each: a body still arriving when the limit ends fails under reading.
// The body, one byte every 100 ms, would be whole 2 s after the limit: the failure shows the limit is
// not longer than that, the time taken that it is not shorter (a busy machine only makes it later).
TEST_F(Catalogues, TheListsGiveUpAfterTheirOwnLimit) {
    // Each list's own limit: ten seconds for public servers and eight for partners.
    const std::pair<const List*, std::chrono::milliseconds> limits[] = {{&kLists[0], std::chrono::seconds(10)},
                                                                        {&kLists[1], std::chrono::seconds(8)}};
    constexpr auto kByte = std::chrono::milliseconds(100);
    const std::string envelope = R"({"data":[]})";
    for (const auto& [list, want] : limits) {
        // Enough bytes for the body to finish two seconds after the limit. For public servers that
        // is (10 s + 2 s) / 100 ms = 120 bytes, and for partners 100. The envelope is padded in
        // front with spaces, which the reader accepts, to reach that length.
        const size_t bytes = size_t((want + std::chrono::seconds(2)) / kByte);
        // Sends one byte every 100 ms, so the last byte arrives only after the limit has passed.
        f2.route(list->path, testutil::FakeRoute{.mode = testutil::FakeRoute::Mode::slow,
                                                 .body = std::string(bytes - envelope.size(), ' ') + envelope,
                                                 .chunk = 1,
                                                 .chunk_delay = kByte});
        auto start = std::chrono::steady_clock::now();
        Answer a = call(list->command);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(a.ok) << list->command;
        EXPECT_TRUE(a.text.starts_with(list->reading)) << a.text;
        // Allows 200 ms of slack below the limit, so public servers must take at least 9.8 s. Only
        // giving up early fails this check.
        EXPECT_GE(took, want - std::chrono::milliseconds(200)) << list->command;
    }
}
