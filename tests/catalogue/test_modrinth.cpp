/*
 * Tests the modrinth catalogue layer. It covers the Kind texts and folders, reading and writing
 * build records, and building search addresses and facets. It also runs the search, tag and
 * project commands against a fake HTTP server through testutil's Catalogue harness. Most network
 * tests seed a route with cat.server.serve or route, run a command through cat.call or a modrinth
 * function, then check both the answer text and the targets the fake server logged. cat.age_cache
 * ages stored copies by a number of seconds, so freshness limits can be crossed exactly.
 * error_text gives a thrown error's message, or kNoError when the call returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "catalogue/modrinth.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/instances.hpp"
#include "fake_catalogue.hpp"
#include "fake_server.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
using modrinth::Kind;
using testutil::Catalogue;
using testutil::error_text;
using testutil::FakeRoute;
using testutil::kApi;
using testutil::kNoError;

namespace {

// ---- kinds ----

TEST(Kinds, TextsAndFolders) {
    // Each row pairs a kind with its exact lowercase text and the folder its files go in; the
    // shader folder is shaderpacks, not the plural of the text.
    struct Case {
        Kind kind;
        std::string_view text;
        std::string_view folder;
    };
    for (const auto& c : {Case{Kind::Mod, "mod", "mods"}, Case{Kind::ResourcePack, "resourcepack", "resourcepacks"},
                          Case{Kind::Shader, "shader", "shaderpacks"}, Case{Kind::Datapack, "datapack", "datapacks"}}) {
        // These four checks prove as_str and parse are inverses for every kind, and that
        // commands::kind_of accepts the same texts as parse.
        EXPECT_EQ(c.kind.as_str(), c.text);
        EXPECT_EQ(c.kind.folder(), c.folder);
        EXPECT_EQ(Kind::parse(c.text), c.kind);
        EXPECT_EQ(commands::kind_of(c.text), c.kind);
    }
}

// Parsing is exact and case-sensitive: capitals, surrounding spaces, folder names, other words and
// the empty string all fail. parse reports this as nullopt, while kind_of throws a message that
// names the rejected text.
TEST(Kinds, OnlyTheExactTextNamesAKind) {
    for (std::string_view text : {"Mod", " mod", "mod ", "mods", "shaderpacks", "MOD", "", "world"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Kind::parse(text), std::nullopt);
        EXPECT_EQ(error_text([&] { commands::kind_of(text); }),
                  fmt::format("{} cannot be installed into an instance", text));
    }
}

// ---- build records ----

constexpr std::string_view kMinimalWritten =
    R"({"id":"v1","project_id":"p1","name":"","version_number":"","version_type":"","loaders":[],)"
    R"("game_versions":[],"dependencies":[],"files":[],"date_published":null,"offline":false,"content_kind":null})";

// One build object, wrapped into a file and a dependency where the case needs them.
std::string build_with(std::string_view file_json, std::string_view dep_json = "", std::string_view extra = "") {
    // Starts from the two required keys only, so each case adds exactly what it tests; an empty
    // file or dependency argument leaves that array out entirely instead of writing an empty one.
    std::string out = R"({"id":"v1","project_id":"p1")";
    if (!file_json.empty()) out += fmt::format(R"(,"files":[{}])", file_json);
    if (!dep_json.empty()) out += fmt::format(R"(,"dependencies":[{}])", dep_json);
    // extra is appended straight after the last key, so it must begin with a comma.
    out += extra;
    return out + "}";
}

// Runs every body through three readers: parse_version on one object, parse_versions on the same
// object inside a one-element array, and versions_from_value on an already parsed json value. The
// text readers must report a position; the value reader must not.
TEST(BuildRecords, OneReaderTableForAnswersAndArguments) {
    struct Case {
        std::string name;
        std::string body;
        std::string error;      // a prefix of the message; empty: reads
        bool raw_only = false;  // a parsed value cannot hold the fault
    };
    const std::string ok_file = R"({"url":"https://cdn.modrinth.com/a.jar","filename":"a.jar"})";
    // Null is accepted where a field is optional (a dependency's project_id, a file's size,
    // content_kind) but refused where a defaulted value is expected (dependency_type, hashes,
    // name). Unknown keys at any depth are ignored, and content_kind must be lowercase.
    const std::vector<Case> cases = {
        {"only id and project_id", build_with(""), ""},
        {"extra keys everywhere",
         build_with(R"({"url":"u","filename":"f","x":[1,{"y":null}]})", R"({"z":1})",
                    R"(,"author_id":"q","changelog":null)"),
         ""},
        {"no id", R"({"project_id":"p1"})", "missing field `id`"},
        {"no project_id", R"({"id":"v1"})", "missing field `project_id`"},
        {"no url", build_with(R"({"filename":"a.jar"})"), "missing field `url`"},
        {"no filename", build_with(R"({"url":"u"})"), "missing field `filename`"},
        {"a duplicate key", R"({"id":"v1","project_id":"p1","id":"v2"})", "duplicate field `id`", true},
        {"a duplicate key in a file", build_with(R"({"url":"u","filename":"f","url":"w"})"), "duplicate field `url`",
         true},
        {"null dependency_type", build_with("", R"({"project_id":"p2","dependency_type":null})"), "invalid type"},
        {"null dependency project", build_with("", R"({"project_id":null,"dependency_type":"required"})"), ""},
        {"null hashes", build_with(R"({"url":"u","filename":"f","hashes":null})"), "invalid type"},
        {"null name", R"({"id":"v1","project_id":"p1","name":null})", "invalid type"},
        {"size -1", build_with(R"({"url":"u","filename":"f","size":-1})"), "invalid value"},
        {"size 1.5", build_with(R"({"url":"u","filename":"f","size":1.5})"), "invalid type"},
        {"size null", build_with(R"({"url":"u","filename":"f","size":null})"), ""},
        {"content_kind Shader", build_with("", "", R"(,"content_kind":"Shader")"),
         "unknown variant `Shader`, expected one of `mod`, `resourcepack`, `shader`, `datapack`"},
        {"content_kind null", build_with(ok_file, "", R"(,"content_kind":null)"), ""},
        {"white space around", " \n" + build_with("") + " \n\t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both text readers see the same object; list wraps it in brackets so the array path is
        // tested with identical content.
        std::string raw = error_text([&] { modrinth::parse_version(c.body); });
        std::string list = error_text([&] { modrinth::parse_versions("[" + c.body + "]"); });
        if (c.error.empty()) {
            EXPECT_EQ(raw, kNoError);
            EXPECT_EQ(list, kNoError);
        } else {
            EXPECT_TRUE(raw.starts_with(c.error)) << raw;
            // Only the single-object reader is checked for the position suffix; the list reader's
            // messages are matched by prefix alone.
            EXPECT_NE(raw.find(" at line 1 column "), std::string::npos) << raw;
            EXPECT_TRUE(list.starts_with(c.error)) << list;
        }
        // Duplicate keys are gone once text becomes a json value, so the value reader cannot see
        // them and those rows stop here.
        if (c.raw_only) continue;
        std::string arg = error_text([&] { modrinth::versions_from_value(json::parse("[" + c.body + "]")); });
        if (c.error.empty()) {
            EXPECT_EQ(arg, kNoError);
        } else {
            EXPECT_TRUE(arg.starts_with(c.error)) << arg;
            // A parsed value has no source position, so its errors must carry no line or column
            // suffix.
            EXPECT_EQ(arg.find(" at line "), std::string::npos) << arg;
        }
    }
    // Both readers of answers take one value and nothing but white space after it.
    for (std::string tail : {" x", "{}", ",", "\"\""}) {
        SCOPED_TRACE(tail);
        // Each tail follows a complete value: stray text, a second object, a comma or a second
        // string all count as trailing characters.
        EXPECT_TRUE(error_text([&] { modrinth::parse_version(build_with("") + tail); }).starts_with("trailing"));
        EXPECT_TRUE(
            error_text([&] { modrinth::parse_versions("[" + build_with("") + "]" + tail); }).starts_with("trailing"));
    }
}

// Reads a record with only the two required keys and writes it back. The writer emits every key
// with its default in a fixed order, so the output equals kMinimalWritten exactly.
TEST(BuildRecords, AbsentKeysTakeTheirDefaultsAndAreAllWrittenBack) {
    auto v = modrinth::parse_version(R"({"id":"v1","project_id":"p1"})");
    EXPECT_FALSE(v.offline);
    EXPECT_EQ(v.content_kind, std::nullopt);
    EXPECT_EQ(v.date_published, std::nullopt);
    EXPECT_EQ(json::dump(modrinth::versions_to_value({v})), fmt::format("[{}]", kMinimalWritten));

    // The file object keeps only url and filename, so primary reads as false, size as null and
    // both hashes as null.
    auto f = modrinth::parse_version(build_with(R"({"url":"u","filename":"f"})", R"({})")).files.at(0);
    EXPECT_FALSE(f.primary);
    EXPECT_EQ(json::to_text(f), R"({"url":"u","filename":"f","primary":false,"size":null,)"
                                R"("hashes":{"sha1":null,"sha512":null}})");
    // A dependency with no keys still reads: project_id and version_id default to null,
    // dependency_type to the empty string.
    auto d = modrinth::parse_version(build_with("", R"({})")).dependencies.at(0);
    EXPECT_EQ(json::to_text(d), R"({"project_id":null,"version_id":null,"dependency_type":""})");
}

// Parses a full service answer and sets the two keys the service never sends, offline and
// content_kind. It checks that the writer keeps them and that both readers restore an equal
// vector.
TEST(BuildRecords, ARoundTripThroughTheInterfaceKeepsTheLaunchersOwnKeys) {
    // Carries keys the record does not keep (file_type, file_name, downloads) and a hashes object
    // without sha512, so the round trip compares only the kept fields.
    const std::string answer = R"([{"id":"AABB","project_id":"P1","name":"Sodium-0.5","version_number":"0.5.3",
        "version_type":"beta","loaders":["fabric","quilt"],"game_versions":["1.20.1"],
        "dependencies":[{"project_id":"fabric-api","version_id":null,"dependency_type":"required","file_name":null}],
        "files":[{"url":"https://cdn.modrinth.com/data/P1/a.jar","filename":"a.jar","primary":false,"size":12,
                  "hashes":{"sha1":"ab12","sha512":"cd34"},"file_type":null},
                 {"url":"https://cdn.modrinth.com/data/P1/b.jar","filename":"b.jar","primary":true,"size":null,
                  "hashes":{"sha1":null}}],
        "date_published":"2023-08-01T10:00:00.123Z","downloads":5}])";
    auto builds = modrinth::parse_versions(answer);
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_FALSE(builds[0].offline);
    EXPECT_EQ(builds[0].content_kind, std::nullopt);
    builds[0].offline = true;
    builds[0].content_kind = Kind::Shader;

    std::string written = json::dump(modrinth::versions_to_value(builds));
    // The launcher's own keys come last, after every service field, matching the order in
    // kMinimalWritten.
    EXPECT_NE(written.find(R"("offline":true,"content_kind":"shader"})"), std::string::npos) << written;
    // The writer is compact: no space anywhere, even though the answer it came from has spaces and
    // line breaks.
    EXPECT_EQ(written.find(' '), std::string::npos) << written;
    // Equality after re-reading must hold both through a json value and through raw text.
    EXPECT_EQ(modrinth::versions_from_value(json::parse(written)), builds);
    EXPECT_EQ(modrinth::parse_versions(written), builds);
}

// primary_file returns a pointer: null for no files, the first file when none is marked primary,
// and the first marked one when several are.
TEST(BuildRecords, PrimaryFile) {
    auto files = [](std::vector<std::pair<std::string, bool>> fs) {
        modrinth::Version v;
        // Each file gets url, filename, primary flag, no size and empty hashes, in that order; the
        // url is just the name under a u/ prefix.
        for (auto& [name, primary] : fs) v.files.push_back({"u/" + name, name, primary, std::nullopt, {}});
        return v;
    };
    struct Case {
        modrinth::Version build;
        std::optional<std::string> primary;
    };
    for (const auto& c : {Case{files({}), std::nullopt}, Case{files({{"a", false}, {"b", false}}), "a"},
                          Case{files({{"a", false}, {"b", true}, {"c", true}}), "b"}}) {
        const auto* f = modrinth::primary_file(c.build);
        // Compares by filename, so a null pointer lines up with an expected nullopt.
        EXPECT_EQ(f ? std::optional(f->filename) : std::nullopt, c.primary);
    }
}

// ---- addresses ----

TEST(Addresses, EncKeepsOnlyTheUnreservedBytes) {
    // enc leaves letters, digits and - . _ ~ untouched and turns every other byte into % plus two
    // uppercase hex digits. That includes space (as %20, not +), each byte of a multi-byte
    // sequence and an embedded NUL; the empty string stays empty.
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"a b", "a%20b"},
                                           {"+", "%2B"},
                                           {"\xC3\xA9", "%C3%A9"},
                                           {"~", "~"},
                                           {"", ""},
                                           {"AZaz09-._~", "AZaz09-._~"},
                                           {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
                                           {std::string("\x00\xff", 2), "%00%FF"}}) {
        EXPECT_EQ(modrinth::enc(c.in), c.out) << c.in;
    }
}

// A quilt search also matches fabric projects: the loader group becomes an OR group of both
// categories. The encoded form escapes each bracket, quote, colon and comma of the facets text.
TEST(Addresses, TheQuiltExampleEncodesExactly) {
    // Facet groups come in a fixed order: project type, then the given categories, then the loader
    // group, then the game version.
    std::string f = modrinth::facets(Kind::Mod, "quilt", "1.20.1", {"adventure"});
    EXPECT_EQ(f, R"([["project_type:mod"],["categories:adventure"],["categories:quilt","categories:fabric"],)"
                 R"(["versions:1.20.1"]])");
    EXPECT_EQ(modrinth::enc(f),
              "%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Aadventure%22%5D%2C%5B%22categories%3Aquilt%22%"
              "2C%22categories%3Afabric%22%5D%2C%5B%22versions%3A1.20.1%22%5D%5D");
}

// facets builds a JSON array of AND groups, each inner array an OR list. A group is left out when
// it has nothing to say: vanilla adds no loader group, and an empty game adds no versions group.
TEST(Addresses, FacetGroups) {
    struct Case {
        std::string name;
        Kind kind;
        std::string loader, game;
        std::vector<std::string> categories;
        std::string facets;
    };
    // Only the exact text quilt gets the fabric companion; Quilt is treated like any other loader.
    // In these rows only mods get a loader group, as the resource pack and shader rows show.
    // Categories are neither deduplicated nor filtered, even when empty.
    const std::vector<Case> cases = {
        {"vanilla", Kind::Mod, "vanilla", "1.20.1", {}, R"([["project_type:mod"],["versions:1.20.1"]])"},
        {"fabric",
         Kind::Mod,
         "fabric",
         "1.20.1",
         {},
         R"([["project_type:mod"],["categories:fabric"],["versions:1.20.1"]])"},
        {"quilt", Kind::Mod, "quilt", "", {}, R"([["project_type:mod"],["categories:quilt","categories:fabric"]])"},
        {"Quilt is another loader", Kind::Mod, "Quilt", "", {}, R"([["project_type:mod"],["categories:Quilt"]])"},
        {"a resource pack on fabric",
         Kind::ResourcePack,
         "fabric",
         "1.19",
         {"8x-"},
         R"([["project_type:resourcepack"],["categories:8x-"],["versions:1.19"]])"},
        {"a shader on quilt", Kind::Shader, "quilt", "", {}, R"([["project_type:shader"]])"},
        {"discover with empty texts",
         Kind::Datapack,
         "",
         "",
         {"magic"},
         R"([["project_type:datapack"],["categories:magic"]])"},
        {"an empty and a repeated category",
         Kind::Mod,
         "",
         "",
         {"", "tech", "tech"},
         R"([["project_type:mod"],["categories:"],["categories:tech"],["categories:tech"]])"},
        {"a quote and a backslash stay inside their facet",
         Kind::Mod,
         R"(a\b)",
         "",
         {R"(x"],["y)"},
         R"([["project_type:mod"],["categories:x\"],[\"y"],["categories:a\\b"]])"},
    };
    // Each expected string must also parse as JSON, which shows that quotes and backslashes in a
    // category or loader are escaped instead of breaking out of their facet.
    for (const auto& c : cases) {
        EXPECT_EQ(modrinth::facets(c.kind, c.loader, c.game, c.categories), c.facets) << c.name;
        EXPECT_NO_THROW(json::parse(c.facets)) << c.name;
    }
}

TEST(Addresses, EveryKeyOfASearchIsSentAlsoWhenEmpty) {
    // Fields in order: kind, loader, game, query, index, categories, limit, offset. An empty query
    // and index still appear as bare query= and index=, limit 0 is sent as given, and 4294967295
    // as offset passes through unchanged.
    modrinth::SearchQuery q{Kind::Shader, "", "", "", "", {}, 0, 4294967295u};
    EXPECT_EQ(modrinth::search_url(q),
              "https://api.modrinth.com/v2/search?query=&facets=%5B%5B%22project_type%3Ashader%22%5D%5D&limit=0"
              "&offset=4294967295&index=");
}

// ---- against a fake catalogue ----

std::string hit_json(const std::string& id, std::string_view extra = "") {
    // Builds a minimal search hit with the three required keys, with the slug and title derived
    // from the id. extra goes in before the closing brace, so it must start with a comma; the
    // doubled braces are fmt escapes.
    return fmt::format(R"({{"project_id":"{0}","slug":"{0}-slug","title":"T {0}"{1}}})", id, extra);
}

// A search answer with the given number of hits named p0, p1 and so on, whose total_hits equals
// that count, so tests can tell answers apart by size.
std::string search_body(size_t hits) {
    std::string list;
    // The separator is empty before the first hit and a comma before each later one.
    for (size_t i = 0; i < hits; ++i) list += (i ? "," : "") + hit_json("p" + std::to_string(i));
    return fmt::format(R"({{"hits":[{}],"offset":0,"limit":20,"total_hits":{}}})", list, hits);
}

// Shared search arguments: a query needing escapes for a space, a plus and a non-ASCII letter, one
// category and a non-zero offset.
const std::string kSearchArgs = R"("query":"a b+é~","index":"downloads","categories":["tech"],"limit":20,"offset":40)";

// The instance supplies loader and game, so the arguments leave them out. The answer is written
// back in the writer's form, dropping unknown keys (color, gallery, x) and filling every absent
// field with its default.
TEST(Search, AnInstanceSearchSendsItsLoaderAndGameAndAnswersTheWriterForm) {
    Catalogue cat;
    cat.server.serve(kApi + "/search",
                     R"({"hits":[{"project_id":"P","slug":"s","title":"T","icon_url":null,"color":123,)"
                     R"("gallery":["x"],"follows":7,"downloads":9}],"offset":40,"limit":20,"total_hits":41,"x":1})");
    // Creates an instance with the given game version and loader and returns its id, which the
    // command arguments refer to.
    int64_t id = cat.instance("1.20.1", "quilt");
    auto a = cat.call("modrinth_search", fmt::format(R"({{"instanceId":{},"kind":"mod",{}}})", id, kSearchArgs));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text,
              R"({"hits":[{"project_id":"P","slug":"s","title":"T","description":"","categories":[],)"
              R"("project_type":"","downloads":9,"icon_url":null,"author":"","follows":7,"date_modified":null,)"
              R"("client_side":"","server_side":"","display_categories":[]}],"offset":40,"limit":20,"total_hits":41})");
    const std::string facets = modrinth::enc(
        R"([["project_type:mod"],["categories:tech"],["categories:quilt","categories:fabric"],["versions:1.20.1"]])");
    // Exactly one request was made. Its query string carries every key in the fixed order query,
    // facets, limit, offset, index, with the instance's quilt loader expanded to the fabric OR
    // group.
    EXPECT_EQ(cat.targets(), std::vector<std::string>{kApi + "/search?query=a%20b%2B%C3%A9~&facets=" + facets +
                                                      "&limit=20&offset=40&index=downloads"});

    // A vanilla instance sends no loader group.
    int64_t plain = cat.instance("1.8.9", "vanilla");
    // Clearing the log makes targets show only the second search.
    cat.server.clear_log();
    ASSERT_TRUE(
        cat.call("modrinth_search", fmt::format(R"({{"instanceId":{},"kind":"mod",{}}})", plain, kSearchArgs)).ok);
    ASSERT_EQ(cat.targets().size(), 1u);
    EXPECT_NE(cat.targets()[0].find(modrinth::enc(R"([["project_type:mod"],["categories:tech"],["versions:1.8.9"]])")),
              std::string::npos)
        << cat.targets()[0];
}

// Errors come in a fixed order: a missing instance is reported even when the kind is also bad, and
// a poisoned database fails before either. No case reaches the network.
TEST(Search, TheInstanceIsLookedUpBeforeTheKind) {
    Catalogue cat;
    int64_t id = cat.instance("1.20.1", "fabric");
    struct Case {
        std::string args;
        std::string answer;
    };
    for (const auto& c : {Case{fmt::format(R"({{"instanceId":99,"kind":"Mod",{}}})", kSearchArgs), "no instance 99"},
                          Case{fmt::format(R"({{"instanceId":{},"kind":"Mod",{}}})", id, kSearchArgs),
                               "Mod cannot be installed into an instance"}}) {
        auto a = cat.call("modrinth_search", c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.answer);
    }
    // Poisoning the database lock makes the next lookup fail with the database's own message
    // instead of a missing-instance one.
    cat.app().db->lock().poison();
    EXPECT_EQ(cat.call("modrinth_search", fmt::format(R"({{"instanceId":{},"kind":"Mod",{}}})", id, kSearchArgs)).text,
              "database is poisoned");
    EXPECT_TRUE(cat.server.requests().empty());
}

// Discover takes loader and game from its arguments instead of an instance. iris on a shader adds
// no loader group and the empty game adds no versions group, so only the project type facet is
// sent.
TEST(Search, DiscoverSendsItsTextsAsGiven) {
    Catalogue cat;
    cat.server.serve(kApi + "/search", search_body(1));
    auto a = cat.call("modrinth_discover",
                      R"({"kind":"shader","loader":"iris","game":"","query":"","index":"","categories":[],)"
                      R"("limit":0,"offset":7})");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(cat.targets(),
              std::vector<std::string>{kApi + "/search?query=&facets=" + modrinth::enc(R"([["project_type:shader"]])") +
                                       "&limit=0&offset=7&index="});
    // A bad kind is refused before sending, so the request count stays at the one from the first
    // call.
    auto bad = cat.call("modrinth_discover",
                        R"({"kind":"shaders","loader":"","game":"","query":"","index":"","categories":[],)"
                        R"("limit":0,"offset":0})");
    EXPECT_EQ(bad.text, "shaders cannot be installed into an instance");
    EXPECT_EQ(cat.server.requests().size(), 1u);
}

// Cached search answers are keyed by their full address and stay fresh for 1800 seconds. Past
// that, a stale copy is used only when no source answers.
TEST(Search, AnswersAreCachedForHalfAnHour) {
    Catalogue cat;
    cat.server.serve(kApi + "/search", search_body(2));
    modrinth::SearchQuery q{Kind::Mod, "fabric", "1.20.1", "sodium", "relevance", {}, 20, 0};
    EXPECT_EQ(modrinth::search(cat.app(), q).hits.size(), 2u);
    EXPECT_EQ(modrinth::search(cat.app(), q).hits.size(), 2u);
    // The second identical search came from the cache, so still only one request.
    EXPECT_EQ(cat.server.requests().size(), 1u);

    // Another page is another address.
    auto next = q;
    next.offset = 20;
    modrinth::search(cat.app(), next);
    EXPECT_EQ(cat.server.requests().size(), 2u);

    // 1801 seconds is past the half hour, so the next call fetches again, and the three-hit body
    // replaces the cached copy.
    cat.age_cache(1801);
    cat.server.serve(kApi + "/search", search_body(3));
    EXPECT_EQ(modrinth::search(cat.app(), q).hits.size(), 3u);
    EXPECT_EQ(cat.server.requests().size(), 3u);

    // Nothing answers: the old copy, however old.
    cat.age_cache(100000);
    // Every source now answers 503, and the stale copy is returned however long ago it was stored.
    cat.server.route(kApi + "/search", FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    EXPECT_EQ(modrinth::search(cat.app(), q).hits.size(), 3u);

    // Nothing answers and nothing is cached: the query's own error, without a context of ours.
    auto other = q;
    other.query = "iris";
    // A different query has its own address with nothing cached, so the fetch failure reaches the
    // caller, naming the address it tried.
    std::string e = error_text([&] { modrinth::search(cat.app(), other); });
    EXPECT_TRUE(e.starts_with(
        fmt::format("no configured or origin source answered for {} (tried: ", modrinth::search_url(other))))
        << e;
}

// An answer that fails to read is still stored. While it is fresh, each call reuses it and fails
// the same way without making a new request.
TEST(Search, AnUnreadableAnswerKeepsFailingUntilItsCopyHasAged) {
    Catalogue cat;
    cat.server.serve(kApi + "/search", R"({"offset":0})");
    modrinth::SearchQuery q{Kind::Mod, "", "", "x", "relevance", {}, 20, 0};
    for (int i = 0; i < 2; ++i) {
        // Column 12 is the closing brace of the 12-character body, where the missing hits key is
        // noticed.
        EXPECT_EQ(error_text([&] { modrinth::search(cat.app(), q); }),
                  "modrinth search response: missing field `hits` at line 1 column 12");
    }
    EXPECT_EQ(cat.server.requests().size(), 1u);
    cat.server.serve(kApi + "/search", search_body(1));
    // Only after aging past the half hour is the corrected body fetched and read.
    cat.age_cache(1801);
    EXPECT_EQ(modrinth::search(cat.app(), q).hits.size(), 1u);
}

// Each malformed answer must give an error that starts with the search response prefix followed by
// the reader's own message.
TEST(Search, UnreadableAnswers) {
    Catalogue cat;
    struct Case {
        std::string name, body, error;
    };
    const std::vector<Case> cases = {
        {"null description", fmt::format(R"({{"hits":[{}]}})", hit_json("a", R"(,"description":null)")),
         "invalid type: null, expected a string"},
        {"negative total_hits", R"({"hits":[],"total_hits":-1})", "invalid value: integer `-1`"},
        {"no hits", R"({"total_hits":1})", "missing field `hits`"},
        {"null hits", R"({"hits":null})", "invalid type: null"},
        {"a hit without slug", R"({"hits":[{"project_id":"a","title":"t"}]})", "missing field `slug`"},
        {"a repeated key", R"({"hits":[],"limit":1,"limit":2})", "duplicate field `limit`"},
        {"fractional downloads", fmt::format(R"({{"hits":[{}]}})", hit_json("a", R"(,"downloads":1.5)")),
         "invalid type"},
        {"trailing text", R"({"hits":[]}{})", "trailing characters"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A query of its own per case: each answer is cached under its address.
        modrinth::SearchQuery q{Kind::Mod, "", "", "case" + std::to_string(i), "", {}, 20, 0};
        // The route is registered for this query's exact address, taken from the text after the
        // question mark, so each case's body goes only to its own query.
        cat.server.route(kApi + "/search?" + modrinth::search_url(q).substr(modrinth::search_url(q).find('?') + 1),
                         FakeRoute{.body = c.body});
        std::string e = error_text([&] { modrinth::search(cat.app(), q); });
        EXPECT_TRUE(e.starts_with("modrinth search response: " + c.error)) << e;
    }
}

// ---- tag lists ----

TEST(Tags, OneCachedListServesEveryKind) {
    // Both tag lists are fetched once and filtered per kind. Categories are kept when project_type
    // equals the kind text exactly and header is categories. Loaders are kept when
    // supported_project_types contains the kind text. Written categories drop the icon key.
    Catalogue cat;
    cat.server.serve(kApi + "/tag/category",
                     R"([{"icon":"<svg/>","name":"adventure","project_type":"mod","header":"categories"},
                         {"name":"fabric-only","project_type":"mod","header":"features"},
                         {"name":"nohead","project_type":"mod"},
                         {"name":"8x-","project_type":"resourcepack","header":"resolutions"},
                         {"name":"cartoon","project_type":"shader","header":"categories"},
                         {"name":"tech","project_type":"mod","header":"categories"},
                         {"name":"magic","project_type":"Mod","header":"categories"}])");
    // A loader without supported_project_types still reads and simply matches no kind.
    cat.server.serve(kApi + "/tag/loader",
                     R"([{"name":"fabric","supported_project_types":["mod","modpack"],"icon":""},
                         {"name":"iris","supported_project_types":["shader"]},
                         {"name":"datapack","supported_project_types":["mod","datapack"]},
                         {"name":"bare"}])");
    struct Case {
        std::string kind, categories, loaders;
    };
    for (const auto& c :
         {Case{"mod",
               R"([{"name":"adventure","project_type":"mod","header":"categories"},)"
               R"({"name":"tech","project_type":"mod","header":"categories"}])",
               R"(["fabric","datapack"])"},
          Case{"shader", R"([{"name":"cartoon","project_type":"shader","header":"categories"}])", R"(["iris"])"},
          Case{"resourcepack", "[]", "[]"}, Case{"datapack", "[]", R"(["datapack"])"}}) {
        SCOPED_TRACE(c.kind);
        auto cats = cat.call("modrinth_categories", fmt::format(R"({{"kind":"{}"}})", c.kind));
        auto loaders = cat.call("modrinth_loaders", fmt::format(R"({{"kind":"{}"}})", c.kind));
        EXPECT_EQ(cats.text, c.categories);
        EXPECT_EQ(loaders.text, c.loaders);
    }
    // Eight commands ran, but each list was requested only once.
    EXPECT_EQ(cat.server.hits(kApi + "/tag/category"), 1u);
    EXPECT_EQ(cat.server.hits(kApi + "/tag/loader"), 1u);

    // The tag cache lasts a day: at 86399 seconds the copy is kept, and one more second makes the
    // next call fetch again.
    cat.age_cache(86399);
    cat.call("modrinth_loaders", R"({"kind":"mod"})");
    EXPECT_EQ(cat.server.hits(kApi + "/tag/loader"), 1u);
    cat.age_cache(1);
    cat.call("modrinth_loaders", R"({"kind":"mod"})");
    EXPECT_EQ(cat.server.hits(kApi + "/tag/loader"), 2u);
}

// Keeps only entries whose version_type is exactly release, case-sensitive, in the service's order
// without sorting; an entry with no version_type is skipped.
TEST(Tags, GameVersionsKeepOnlyReleasesInTheServicesOrder) {
    Catalogue cat;
    cat.server.serve(kApi + "/tag/game_version",
                     R"([{"version":"1.21","version_type":"release","date":"x","major":true},
                         {"version":"24w14a","version_type":"snapshot"},
                         {"version":"1.20.6"},
                         {"version":"1.8.9","version_type":"release"},
                         {"version":"b1.7.3","version_type":"beta"},
                         {"version":"1.20.1","version_type":"Release"},
                         {"version":"1.12.2","version_type":"release"}])");
    auto a = cat.call("modrinth_game_versions", "{}");
    EXPECT_EQ(a.text, R"(["1.21","1.8.9","1.12.2"])");
}

TEST(Tags, OneBadEntryRefusesTheList) {
    Catalogue cat;
    struct Case {
        std::string command, path, body, error;
    };
    // A category's project_type is required, and its header may be absent but not null. One bad
    // entry fails the whole list, with a prefix that names which list.
    const std::vector<Case> cases = {
        {"modrinth_categories", "/tag/category", R"([{"name":"a","project_type":"mod"},{"name":"b"}])",
         "modrinth category tags: missing field `project_type`"},
        {"modrinth_categories", "/tag/category", R"([{"name":"a","project_type":"mod","header":null}])",
         "modrinth category tags: invalid type: null"},
        {"modrinth_loaders", "/tag/loader", R"([{"name":"a","name":"b"}])", "loader tags: duplicate field `name`"},
        {"modrinth_loaders", "/tag/loader", R"({"name":"a"})", "loader tags: invalid type"},
        {"modrinth_game_versions", "/tag/game_version", R"([{"version_type":"release"}])",
         "game version tags: missing field `version`"},
        {"modrinth_game_versions", "/tag/game_version", R"([] x)", "game version tags: trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        cat.server.serve(kApi + c.path, c.body);
        // Game versions take no arguments; the other two commands need a kind.
        auto a = cat.call(c.command, c.command == "modrinth_game_versions" ? "{}" : R"({"kind":"mod"})");
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with(c.error)) << a.text;
        // Aging by a full day makes the next case for the same path fetch its own body.
        cat.age_cache(86400);
    }
}

// A wrong kind is refused before either tag list is fetched.
TEST(Tags, AWrongKindMakesNoRequest) {
    Catalogue cat;
    for (const char* command : {"modrinth_categories", "modrinth_loaders"}) {
        auto a = cat.call(command, R"({"kind":"Mod"})");
        EXPECT_EQ(a.text, "Mod cannot be installed into an instance");
    }
    EXPECT_TRUE(cat.server.requests().empty());
}

// ---- projects ----

constexpr std::string_view kBareProject =
    R"({"id":"AB","slug":"","title":"T","icon_url":null,"project_type":"","description":"","body":"",)"
    R"("categories":[],"additional_categories":[],"downloads":0,"followers":0,"game_versions":[],"loaders":[],)"
    R"("client_side":"","server_side":"","issues_url":null,"source_url":null,"wiki_url":null,"discord_url":null,)"
    R"("gallery":[]})";

// A project answer is written back with every field the writer knows. Unknown keys such as team,
// versions and license are dropped and absent ones defaulted, giving exactly kBareProject.
TEST(Projects, OneProjectInTheWriterForm) {
    Catalogue cat;
    cat.server.serve(kApi + "/project/AB", R"({"id":"AB","title":"T","team":"x","versions":["a","b"],
        "license":{"id":"MIT"},"icon_url":null})");
    auto a = cat.call("modrinth_project", R"({"project":"AB"})");
    EXPECT_EQ(a.text, kBareProject);

    cat.server.serve(kApi + "/project/CD", R"({"id":"CD","title":"G","followers":3,
        "gallery":[{"url":"https://cdn/1.png","created":"t"},
                   {"url":"https://cdn/2.png","featured":true,"title":"Two","description":null,"ordering":-4}]})");
    // Gallery entries need only url: featured defaults to false, ordering to 0, title and
    // description to null.
    auto p = modrinth::project(cat.app(), "CD");
    ASSERT_EQ(p.gallery.size(), 2u);
    EXPECT_EQ(json::to_text(p.gallery),
              R"([{"url":"https://cdn/1.png","featured":false,"title":null,"description":null,"ordering":0},)"
              R"({"url":"https://cdn/2.png","featured":true,"title":"Two","description":null,"ordering":-4}])");
    EXPECT_EQ(p.followers, 3u);

    // An id outside the unreserved set is sent encoded; a repeat comes from the cache.
    cat.server.serve(kApi + "/project/a b", R"({"id":"x","title":"y"})");
    cat.server.clear_log();
    modrinth::project(cat.app(), "a b");
    modrinth::project(cat.app(), "a b");
    // Two calls log one target: the id was encoded as a path segment, and the repeat came from the
    // cache.
    EXPECT_EQ(cat.targets(), std::vector<std::string>{kApi + "/project/a%20b"});
}

// Unreadable bodies fail with the modrinth project prefix. The ids . and .. are refused before any
// request, while ... passes check_id.
TEST(Projects, UnreadableAnswersAndRefusedIds) {
    Catalogue cat;
    struct Case {
        std::string id, body, error;
    };
    const std::vector<Case> cases = {
        {"nobody", R"({"id":"x","title":"t","body":null})", "modrinth project: invalid type: null, expected a string"},
        {"nourl", R"({"id":"x","title":"t","gallery":[{"featured":true}]})", "modrinth project: missing field `url`"},
        {"notitle", R"({"id":"x"})", "modrinth project: missing field `title`"},
        {"noid", R"({"title":"t"})", "modrinth project: missing field `id`"},
        {"minus", R"({"id":"x","title":"t","downloads":-3})", "modrinth project: invalid value"},
        {"twice", R"({"id":"x","title":"t","slug":"a","slug":"b"})", "modrinth project: duplicate field `slug`"},
    };
    for (const auto& c : cases) {
        cat.server.serve(kApi + "/project/" + c.id, c.body);
        auto a = cat.call("modrinth_project", fmt::format(R"({{"project":"{}"}})", c.id));
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with(c.error)) << a.text;
    }
    cat.server.clear_log();
    // Dot and double dot would change the path of the address, so they are refused, and this loop
    // sends nothing.
    for (std::string id : {".", ".."}) {
        auto a = cat.call("modrinth_project", fmt::format(R"({{"project":"{}"}})", id));
        EXPECT_EQ(a.text, "invalid catalogue id " + id);
    }
    EXPECT_TRUE(cat.server.requests().empty());
    EXPECT_EQ(error_text([] { modrinth::check_id("..."); }), kNoError);
}

// Several ids go out in one /projects request whose ids parameter is the encoded JSON array. The
// answer keeps the service's order, not the order asked for.
TEST(Projects, ABatchIsOneRequestInTheServicesOrder) {
    Catalogue cat;
    cat.server.serve(kApi + "/projects",
                     R"([{"id":"def","title":"D","extra":{}},{"id":"abc","title":"A","slug":"a"}])");
    auto a = cat.call("modrinth_projects", R"({"ids":["abc","def"]})");
    ASSERT_TRUE(a.ok) << a.text;
    auto answer = json::parse(a.text);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0]["id"], "def");
    EXPECT_EQ(answer[1]["slug"], "a");
    // Each project is written with all 20 fields of the writer form, however few the answer had.
    EXPECT_EQ(answer[0].size(), 20u);
    EXPECT_EQ(cat.targets(), std::vector<std::string>{kApi + "/projects?ids=%5B%22abc%22%2C%22def%22%5D"});

    // The same ids in another order are another address; a bad project spoils the batch.
    cat.server.serve(kApi + "/projects", R"([{"id":"def","title":"D"},{"id":"abc"}])");
    auto b = cat.call("modrinth_projects", R"({"ids":["def","abc","a b"]})");
    EXPECT_TRUE(b.text.starts_with("modrinth projects: missing field `title`")) << b.text;
    // The last target shows the ids in the order given, with the space inside an id encoded.
    EXPECT_EQ(cat.targets().back(), kApi + "/projects?ids=%5B%22def%22%2C%22abc%22%2C%22a%20b%22%5D");

    cat.server.clear_log();
    // An empty id list answers an empty array without making a request.
    EXPECT_EQ(cat.call("modrinth_projects", R"({"ids":[]})").text, "[]");
    EXPECT_TRUE(cat.server.requests().empty());
}

// ---- the "versions" argument ----

TEST(VersionsArgument, ABadListRefusesTheCommandBeforeItsBody) {
    // A probe command with one Versions argument, showing that the dispatcher reads and checks the
    // argument before the body runs.
    bool ran = false;
    const std::vector<commands::Command> rows = {
        {"probe_versions", commands::Runs::Main, {}, {{"versions", commands::Kind::Versions}}, [&](commands::Call& c) {
             ran = true;
             return modrinth::versions_to_value(c.get<std::vector<modrinth::Version>>("versions"));
         }}};
    // The dispatcher gets a default shell state and a pointer to rows, which must outlive it.
    commands::Dispatcher d(commands::ShellState{}, &rows);
    struct Case {
        std::string args, answer;
    };
    // A valid one-build list with a lowercase content_kind, used for the passing call.
    const std::string plan = fmt::format(R"([{}])", build_with("", "", R"(,"content_kind":"shader")"));
    // Every failure is wrapped with the argument and command names; a missing key carries its own
    // inner message.
    for (const auto& c : std::vector<Case>{
             {R"({"versions":[{"id":"v1","project_id":"p1","content_kind":"Shader"}]})",
              "invalid args `versions` for command `probe_versions`: unknown variant `Shader`, expected one of `mod`, "
              "`resourcepack`, `shader`, `datapack`"},
             {R"({"versions":{"id":"v1"}})",
              "invalid args `versions` for command `probe_versions`: invalid type: map, expected a sequence"},
             {R"({"versions":[{"id":"v1"}]})",
              "invalid args `versions` for command `probe_versions`: missing field `project_id`"},
             {R"({})",
              "invalid args `versions` for command `probe_versions`: command probe_versions missing required "
              "key versions"},
         }) {
        auto a = d.run_row(rows[0], json::parse(c.args));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.answer);
    }
    // None of the bad lists reached the body.
    EXPECT_FALSE(ran);
    auto a = d.run_row(rows[0], json::parse(fmt::format(R"({{"versions":{}}})", plan)));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(ran);
    // The body received the parsed builds and wrote content_kind back in lowercase.
    EXPECT_NE(a.text.find(R"("content_kind":"shader")"), std::string::npos) << a.text;
}

}  // namespace
