/*
 * Tests the partner catalogue command, which passes partner entries from the game-server API on in
 * one fixed shape: absent optional fields come out as null, unknown fields are dropped, and entry
 * order is kept. A single malformed entry anywhere fails the whole list, with "reading the partner
 * list: " followed by the decoder's reason. The last test checks that partners::gs_url follows the
 * base-address environment variable and otherwise falls back to servers::gs_url.
 */
#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"
#include "online/partners.hpp"
#include "online/servers.hpp"

using namespace catalogue_test;

namespace {

// Only the required fields. kMinimalOut is the reply for it: every optional field is written as
// null and links as an empty array.
constexpr const char* kMinimal = R"({"id":2,"slug":"p","name":"P","kind":"both","primaryUrl":"https://p"})";
constexpr const char* kMinimalOut =
    R"({"id":2,"slug":"p","name":"P","kind":"both","tagline":null,"avatarUrl":null,"coverUrl":null,"primaryUrl":"https://p","links":[],"accentColor":null,"live":null})";
// Every field is filled. The link carries an extra "x" that kLiveOut no longer has, and a kind of
// "anything" shows that kind is passed on as any string.
constexpr const char* kLive =
    R"({"id":3,"slug":"l","name":"L","kind":"anything","tagline":"t","avatarUrl":"a","coverUrl":"c","primaryUrl":"u","links":[{"platform":"twitch","url":"https://t","x":1}],"accentColor":"red","live":{"platform":"twitch","status":"live","url":"https://t/l","checkedAt":"now"}})";
constexpr const char* kLiveOut =
    R"({"id":3,"slug":"l","name":"L","kind":"anything","tagline":"t","avatarUrl":"a","coverUrl":"c","primaryUrl":"u","links":[{"platform":"twitch","url":"https://t"}],"accentColor":"red","live":{"platform":"twitch","status":"live","url":"https://t/l","checkedAt":"now"}})";

// Wraps comma-joined entries in the data envelope, so "A,B" becomes {"data":[A,B]}.
std::string data(const std::string& entries) { return R"({"data":[)" + entries + "]}"; }

}  // namespace

TEST_F(Catalogues, PartnersArePassedOnInTheirOrder) {
    // The optionals are spelled out as null, links is left out and an unknown "rank" is added. The
    // expected reply is still kMinimalOut, so an explicit null reads like an absent field and a
    // missing links becomes [].
    const std::string nulls =
        R"({"id":2,"slug":"p","name":"P","kind":"both","tagline":null,"avatarUrl":null,"coverUrl":null,"primaryUrl":"https://p","accentColor":null,"live":null,"rank":1})";
    // The last two cases swap the same two entries, and their replies swap too, so the output
    // follows the input order.
    const std::pair<std::string, std::string> cases[] = {
        {kMinimal, std::string("[") + kMinimalOut + "]"},
        {nulls, std::string("[") + kMinimalOut + "]"},
        {std::string(kMinimal) + "," + kLive, std::string("[") + kMinimalOut + "," + kLiveOut + "]"},
        {std::string(kLive) + "," + kMinimal, std::string("[") + kLiveOut + "," + kMinimalOut + "]"},
    };
    for (const auto& [entries, want] : cases) {
        Answer a = answer("launcher_partners", kPartnersPath, ok(data(entries)));
        EXPECT_EQ(a.text, want);
    }
}

TEST_F(Catalogues, OneBadPartnerFailsTheList) {
    // Copies kLive with the first occurrence of from replaced by to. from must occur, or find
    // gives npos and replace throws std::out_of_range.
    auto with = [](std::string_view from, std::string_view to) {
        std::string s = kLive;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Each case breaks one thing: a nested or top-level required field, a type, or a duplicate
    // key. The second member is a fragment searched for in the reply, not the whole text.
    const std::pair<std::string, const char*> cases[] = {
        {with(R"(,"checkedAt":"now")", ""), "missing field `checkedAt`"},
        {with(R"("status":"live",)", ""), "missing field `status`"},
        {with(R"("links":[{"platform":"twitch","url":"https://t","x":1}])", R"("links":null)"),
         "invalid type: null, expected a sequence"},
        {with(R"(,"url":"https://t","x":1)", R"(,"x":1)"), "missing field `url`"},
        {with(R"("kind":"anything",)", ""), "missing field `kind`"},
        {with(R"("id":3)", R"("id":3,"id":3)"), "duplicate field `id`"},
        {with(R"("id":3)", R"("id":"3")"), "expected i64"},
        {with(R"("primaryUrl":"u")", R"("primaryUrl":null)"), "expected a string"},
        {with(R"({"platform":"twitch","status":"live","url":"https://t/l","checkedAt":"now"})", R"("live")"),
         "expected struct PartnerLive"},
    };
    for (const auto& [entry, why] : cases) {
        // The bad entry follows a valid kMinimal, so one good entry before it does not save the
        // list.
        Answer a = answer("launcher_partners", kPartnersPath, ok(data(std::string(kMinimal) + "," + entry)));
        EXPECT_FALSE(a.ok) << entry;
        EXPECT_TRUE(a.text.starts_with("reading the partner list: ")) << a.text;
        EXPECT_NE(a.text.find(why), std::string::npos) << entry << "\n" << a.text;
    }
}

TEST(PartnersBase, IsTheGameServerBase) {
    testutil::EnvGuard gs_url("NUVRA_GS_URL", "");
    // With the variable set but empty, gs_url returns "" rather than a default, so an empty value
    // counts as set.
    EXPECT_EQ(partners::gs_url(), "");
    setenv("NUVRA_GS_URL", "http://127.0.0.1:1//", 1);
    // A value ending in two slashes comes back verbatim, with no trimming.
    EXPECT_EQ(partners::gs_url(), "http://127.0.0.1:1//");
    unsetenv("NUVRA_GS_URL");
    // Once the variable is unset, gs_url equals the servers module's base, which is non-empty, so
    // both share one fallback.
    EXPECT_EQ(partners::gs_url(), servers::gs_url());
    EXPECT_FALSE(partners::gs_url().empty());
}
