/*
 * Tests parsing of version JSON documents into Version records, plus the library, rule and merge
 * helpers built on them. Each test feeds JSON text to Version::parse, or through a ByteReader to
 * Version::parse_reader, and checks either the error text or the fields of the record. Records are
 * compared through their serialized JSON, via text_of, rather than field by field. Merge tests
 * build a child and a parent from JSON, call merge_over, and compare the results. Many
 * expectations assume Platform::current() is linux/x86_64 with an empty version, which
 * Rules.CurrentPlatform asserts, and kHost is computed from it before any test runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "version/version.hpp"

using namespace launcher_lib;
using namespace launcher_lib::version;
namespace js = launcher_lib::json;

namespace {

// Reads the whole file in binary. EXPECT_TRUE records a missing file but does not stop the test;
// the function then returns an empty string, which Version::parse rejects as an EOF error in the
// calling test.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(NUVRA_FIXTURES) + "/version/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Hands out the bytes a few at a time, so every token can straddle a refill.
class TrickleReader final : public io::ByteReader {
  public:
    // rest_ only views the caller's bytes, so they must outlive the reader. Every use here passes
    // a string that lives until the parse returns.
    TrickleReader(std::string_view bytes, size_t step) : rest_(bytes), step_(step) {}
    size_t read(char* buf, size_t n) override {
        // Each call hands out at most step_ bytes, even if the parser asks for more. For example,
        // 20 bytes with step 7 and n 4096 come out as 7, 7 and 6, then 0 once rest_ is empty. With
        // a huge step the parser's own request size n sets the chunk instead.
        n = std::min({n, step_, rest_.size()});
        std::memcpy(buf, rest_.data(), n);
        rest_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view rest_;
    size_t step_;
};

// Gives `good` bytes, then fails the way a broken archive entry does.
class FailingReader final : public io::ByteReader {
  public:
    explicit FailingReader(std::string good) : good_(std::move(good)) {}
    // Serves good_ in full first. The next read after that throws instead of returning 0, so the
    // parser never sees an end of input.
    size_t read(char* buf, size_t n) override {
        if (good_.empty()) throw Error("corrupt Zip entry version.json: CRC-32 mismatch");
        n = std::min(n, good_.size());
        std::memcpy(buf, good_.data(), n);
        // Dropping the served prefix makes good_.empty() become true exactly when every good byte
        // has been handed out.
        good_.erase(0, n);
        return n;
    }

  private:
    std::string good_;
};

// Turns the outcome into a string so EXPECT_EQ can show the message. The "(no error)" sentinel
// makes a parse that wrongly succeeds show up as a readable mismatch. Only Error is caught; any
// other exception reaches gtest as a test failure.
std::string parse_error(std::string_view text) {
    try {
        Version::parse(text);
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

// Same as parse_error but through a TrickleReader of the given step. The expected messages for
// this path lack the "parsing version JSON: " prefix that Version::parse adds.
std::string reader_error(std::string_view text, size_t step) {
    try {
        TrickleReader r(text, step);
        Version::parse_reader(r);
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

// Serialized JSON text serves as the equality check for whole records throughout these tests.
std::string text_of(const Version& v) { return js::to_text(v); }

std::vector<Rule> rules(std::string_view text) { return js::from_text<std::vector<Rule>>(text); }

Library library(std::string_view text) { return js::from_text<Library>(text); }

// The enclosing object counts as one more nesting level, so nested_arrays(126) is 127 containers
// deep: the object plus 126 arrays.
std::string nested_arrays(int depth) {
    return "{\"id\":\"x\",\"logging\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Appends "+natives" whenever natives is set, even to an empty object, so that entries with the
// same name but different natives can be told apart in the expected lists.
std::vector<std::string> names(const Version& v) {
    std::vector<std::string> out;
    for (const auto& lib : v.libraries) out.push_back(lib.name + (lib.natives ? "+natives" : ""));
    return out;
}

}  // namespace

// ---- reading ----

TEST(VersionParse, FailuresNameTheProblemAndItsPlace) {
    struct Case {
        std::string text;
        std::string message;  // after "parsing version JSON: "
    };
    const std::string u64max = "18446744073709551615";
    // Column is the 1-based position of the last byte read when the error is found. In {"id":5}
    // the 5 is byte 7, so the column is 7; empty input reads nothing and gives column 0. A leading
    // UTF-8 byte order mark is not skipped. Keys differing only in case, like "ID", are unknown
    // fields and are ignored, so `id` is reported missing at the closing brace.
    // 18446744073709551616, one past the u64 maximum, is read as a floating-point number and
    // rejected by type.
    const Case cases[] = {
        {"{}", "missing field `id` at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{\"id\":\"x\"}", "expected value at line 1 column 1"},
        {"{\"id\":\"x\"} x", "trailing characters at line 1 column 12"},
        {"{\"id\":\"x\"}{}", "trailing characters at line 1 column 11"},
        {"{\"id\":\"x\",\"id\":\"x\"}", "duplicate field `id` at line 1 column 14"},
        {"{\"id\":null,\"id\":\"x\"}", "invalid type: null, expected a string at line 1 column 10"},
        {"{\"ID\":\"x\",\"Id\":\"y\"}", "missing field `id` at line 1 column 19"},
        {"{\"id\":5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"\"x\"", "invalid type: string \"x\", expected struct Version at line 1 column 3"},
        {"{\"id\":\"x\",\"libraries\":null}", "invalid type: null, expected a sequence at line 1 column 26"},
        {"{\"id\":\"x\",\"downloads\":null}", "invalid type: null, expected struct Downloads at line 1 column 26"},
        {"{\"id\":\"x\",\"arguments\":{\"game\":null}}", "invalid type: null, expected a sequence at line 1 column 34"},
        {"{\"id\":\"x\",\"assetIndex\":{\"id\":\"a\"}}", "missing field `url` at line 1 column 33"},
        {"{\"id\":\"x\",\"assetIndex\":{}}", "missing field `id` at line 1 column 25"},
        {"{\"id\":\"x\",\"assetIndex\":{\"id\":\"a\",\"url\":\"u\",\"size\":-1}}",
         "invalid value: integer `-1`, expected u64 at line 1 column 52"},
        {"{\"id\":\"x\",\"assetIndex\":{\"id\":\"a\",\"url\":\"u\",\"size\":1.0}}",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 53"},
        {"{\"id\":\"x\",\"assetIndex\":{\"id\":\"a\",\"url\":\"u\",\"totalSize\":18446744073709551616}}",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 75"},
        {"{\"id\":\"x\",\"javaVersion\":{\"majorVersion\":4294967296}}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        {"{\"id\":\"x\",\"zz\":[1,}}", "expected value at line 1 column 19"},
        {"{\"id\":\"x\",\n \"mainClass\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 15"},
        // libraries and their artifacts
        {"{\"id\":\"x\",\"libraries\":[{}]}", "missing field `name` at line 1 column 25"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"name\":\"a\"}]}",
         "duplicate field `name` at line 1 column 41"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"downloads\":null}]}",
         "invalid type: null, expected struct LibraryDownloads at line 1 column 51"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"downloads\":{\"classifiers\":null}}]}",
         "invalid type: null, expected a map at line 1 column 66"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"downloads\":{\"classifiers\":{\"c\":{}}}}]}",
         "missing field `url` at line 1 column 69"},
        {"{\"id\":\"x\",\"downloads\":{\"client\":{\"size\":\"12\",\"url\":\"u\"}}}",
         "invalid type: string \"12\", expected u64 at line 1 column 44"},
        {"{\"id\":\"x\",\"downloads\":{\"client\":5}}",
         "invalid type: integer `5`, expected struct Artifact at line 1 column 33"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"natives\":{\"linux\":1}}]}",
         "invalid type: integer `1`, expected a string at line 1 column 55"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"rules\":null}]}",
         "invalid type: null, expected a sequence at line 1 column 47"},
        {"{\"id\":\"x\",\"libraries\":[5]}", "invalid type: integer `5`, expected struct Library at line 1 column 24"},
        // rules
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"rules\":[{\"os\":{}}]}]}",
         "missing field `action` at line 1 column 53"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"rules\":[{\"action\":\"allow\",\"os\":5}]}]}",
         "invalid type: integer `5`, expected struct OsRule at line 1 column 68"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"rules\":[\"allow\"]}]}",
         "invalid type: string \"allow\", expected struct Rule at line 1 column 51"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"rules\":[{\"action\":\"allow\",\"features\":{\"f\":1}}]}]}",
         "invalid type: integer `1`, expected a boolean at line 1 column 79"},
        {"{\"id\":\"x\",\"libraries\":[{\"name\":\"a\",\"rules\":[{\"action\":\"allow\",\"os\":{\"name\":\"a\","
         "\"name\":\"b\"}}]}]}",
         "duplicate field `name` at line 1 column 85"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), "parsing version JSON: " + c.message) << c.text;
        // The stream reader fails the same way, without the context, wherever the chunks break.
        EXPECT_EQ(reader_error(c.text, 1), c.message) << c.text;
        // A step of 1 splits between every byte, while 7 cuts tokens at changing offsets.
        EXPECT_EQ(reader_error(c.text, 7), c.message) << c.text;
    }
}

TEST(VersionParse, NestingLimitCountsTheDocument) {
    // 126 arrays plus the object are accepted, while one more array exceeds the limit.
    EXPECT_NO_THROW(Version::parse(nested_arrays(126)));
    // Only the message prefix is pinned, through rfind(prefix, 0) == 0; the exact column is left
    // unchecked.
    EXPECT_EQ(
        parse_error(nested_arrays(127)).rfind("parsing version JSON: recursion limit exceeded at line 1 column ", 0),
        0u);
    std::string deep = nested_arrays(126);
    TrickleReader r(deep, 3);
    // The reader path accepts the same depth with 3-byte chunks, so the nesting count is the same
    // for both entry points.
    EXPECT_NO_THROW(Version::parse_reader(r));
}

TEST(VersionParse, MinimalDocumentAndAbsentVersusNull) {
    Version v = Version::parse("{\"id\":\"x\"}");
    EXPECT_EQ(v.id, "x");
    // With only id given, every optional field stays empty.
    EXPECT_FALSE(v.inherits_from || v.main_class || v.minecraft_arguments || v.arguments || v.asset_index || v.assets ||
                 v.java_version || v.type || v.logging);
    EXPECT_TRUE(v.libraries.empty());
    EXPECT_FALSE(v.downloads.client || v.downloads.server);

    // An explicit null reads the same as an absent field. The serialized text then matches a
    // default-constructed Version, so an empty id also serializes like the default one.
    Version nulls = Version::parse(
        "{\"id\":\"\",\"inheritsFrom\":null,\"mainClass\":null,\"arguments\":null,\"assetIndex\":null,"
        "\"javaVersion\":null,\"logging\":null,\"type\":null,\"assets\":null,\"minecraftArguments\":null}");
    EXPECT_EQ(text_of(nulls), text_of(Version{}));

    // An empty object, unlike null, does set the optional: arguments is present with two empty
    // lists. downloads is a plain record and accepts {} too.
    Version empty_args = Version::parse("{\"id\":\"x\",\"arguments\":{},\"downloads\":{}}");
    ASSERT_TRUE(empty_args.arguments);
    EXPECT_TRUE(empty_args.arguments->game.empty() && empty_args.arguments->jvm.empty());
}

TEST(VersionParse, KeepsValuesAsWritten) {
    const std::string u64max = "18446744073709551615";
    // The text mixes several edge cases. Unknown keys ("Id", and "zz" given twice with different
    // types) are skipped. size is set to the u64 maximum and majorVersion to the u32 maximum. The
    // classifiers map repeats "c". The optional library fields are all null.
    Version v = Version::parse(
        "{\"Id\":\"no\",\"id\":\"x\",\"zz\":1,\"zz\":{\"deep\":[null,true,{}]},"
        "\"assetIndex\":{\"id\":\"a\",\"url\":\"\",\"size\":" +
        u64max +
        ",\"totalSize\":0},"
        "\"javaVersion\":{\"majorVersion\":4294967295},\"logging\":{\"b\":1,\"a\":2,\"b\":3},"
        "\"libraries\":[{\"name\":\"n\",\"downloads\":{\"artifact\":null,\"classifiers\":{\"c\":{\"url\":\"1\"},"
        "\"c\":{\"url\":\"2\"}}},\"natives\":null,\"url\":null,\"extract\":null,\"unknown\":[1,{\"x\":2}]}]}");
    EXPECT_EQ(v.id, "x");
    ASSERT_TRUE(v.asset_index);
    EXPECT_EQ(v.asset_index->size, UINT64_MAX);
    EXPECT_EQ(v.asset_index->total_size, 0u);
    EXPECT_FALSE(v.asset_index->sha1);
    EXPECT_EQ(v.java_version->major_version, UINT32_MAX);
    EXPECT_FALSE(v.java_version->component);
    // Raw values: objects by key, a repeated key keeps its last value.
    EXPECT_EQ(js::dump(*v.logging), "{\"a\":2,\"b\":3}");
    const Library& lib = v.libraries.at(0);
    EXPECT_FALSE(lib.downloads.artifact || lib.natives || lib.url || lib.extract);
    // A repeated map key keeps the later entry, "2". A repeated struct field is an error instead,
    // as the failure cases show.
    EXPECT_EQ(lib.downloads.classifiers.at("c").url, "2");
    // logging accepts any JSON value, including a bare number.
    EXPECT_EQ(js::dump(*Version::parse("{\"id\":\"x\",\"logging\":5}").logging), "5");
}

TEST(VersionParse, ReaderGivesTheSameRecordAndPassesStreamFailuresThrough) {
    // Each fixture's parse from a single buffer is the reference result.
    for (const char* name : {"legacy.json", "modern.json", "natives.json", "loader.json"}) {
        std::string bytes = fixture(name);
        std::string expected = text_of(Version::parse(bytes));
        // The steps are 1 byte, 5 bytes and 1 << 20 (1048576) bytes. The last leaves chunk size to
        // the parser's request.
        for (size_t step : {size_t(1), size_t(5), size_t(1) << 20}) {
            TrickleReader r(bytes, step);
            EXPECT_EQ(text_of(Version::parse_reader(r)), expected) << name << " step " << step;
        }
    }
    // Escapes, surrogate pairs and numbers split across refills read the same as from one buffer.
    std::string tricky =
        "{\"id\":\"\\u00e9\\ud83d\\ude00\\\"\\\\\\n\",\"logging\":[18446744073709551615,-9223372036854775808,"
        "1.5e-3,-0.25,0,{\"k\\u0041\":\"v\"}],\"assetIndex\":{\"id\":\"a\",\"url\":\"u\",\"size\":12345678901234}}";
    for (size_t step : {1, 2, 3, 5}) {
        TrickleReader r(tricky, step);
        EXPECT_EQ(text_of(Version::parse_reader(r)), text_of(Version::parse(tricky))) << "step " << step;
    }
    // Line and column still count the bytes already dropped from the stream's buffer.
    std::string long_doc = "{\"id\":\"x\",\n\"pad\":\"" + std::string(200000, 'p') + "\",\n  \"type\": 1}";
    EXPECT_EQ(reader_error(long_doc, 4096), "invalid type: integer `1`, expected a string at line 3 column 11");

    FailingReader broken("{\"id\":\"x\",\"libraries\":[");
    try {
        // The reader's own Error comes out unchanged, with no "parsing version JSON" prefix and no
        // line or column added.
        Version::parse_reader(broken);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "corrupt Zip entry version.json: CRC-32 mismatch");
    }
}

TEST(VersionParse, Fixtures) {
    Version legacy = Version::parse(fixture("legacy.json"));
    // Both are optional fields. value_or and the arrow operator assume the fixture sets them,
    // since ASSERT is not used here.
    EXPECT_EQ(legacy.minecraft_arguments.value_or("").substr(0, 10), "--username");
    EXPECT_FALSE(legacy.arguments);
    EXPECT_EQ(legacy.downloads.server->url, "https://example.invalid/server.jar");
    EXPECT_EQ(legacy.java_version->component, "jre-legacy");
    ASSERT_EQ(legacy.libraries.size(), 2u);
    EXPECT_EQ(legacy.libraries[0].artifact_download(),
              (DownloadRef{"https://example.invalid/core-1.0.jar", std::string("cc33"), 10}));
    // This URL has the shape of a repository base followed by a Maven path, as built in
    // Libraries.ArtifactUrls, and it carries no hash.
    EXPECT_EQ(legacy.libraries[1].artifact_download(),
              (DownloadRef{"https://repo.example.invalid/maven/org/example/plain/2.1/plain-2.1.jar", std::nullopt}));

    Version modern = Version::parse(fixture("modern.json"));
    ASSERT_TRUE(modern.arguments);
    EXPECT_EQ(modern.arguments->game.size(), 4u);
    EXPECT_EQ(modern.arguments->jvm.size(), 5u);
    // Argument entries stay raw; their rules are read from the parsed value when arguments are expanded.
    const auto& demo = modern.arguments->game[2];
    // The same rules give opposite answers depending only on the feature map: with no features the
    // entry is refused, and with is_demo_user set to true it is allowed.
    EXPECT_FALSE(rules_allow(js::from_value<std::vector<Rule>>(demo.at("rules")), Platform::current(), {}));
    EXPECT_TRUE(rules_allow(js::from_value<std::vector<Rule>>(demo.at("rules")), Platform::current(),
                            {{"is_demo_user", true}}));
    std::vector<std::string> used;
    // Filtering by the host's rules relies on the host being linux, so the mac-only library drops
    // out.
    for (const auto& lib : modern.libraries) {
        if (rules_allow(lib.rules, Platform::current(), {})) used.push_back(lib.name);
    }
    EXPECT_EQ(used, (std::vector<std::string>{"org.example:netty:4.1", "org.example:not-on-mac:1.0"}));
}

TEST(VersionParse, ValueReaderSharesTheMessages) {
    // from_value reports the same wording as the text parser, but there is neither a prefix nor a
    // position. The try block below checks the exact text.
    EXPECT_THROW(js::from_value<std::vector<Rule>>(js::parse("[{\"os\":{}}]")), Error);
    try {
        js::from_value<std::vector<Rule>>(js::parse("[{\"os\":{}}]"));
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "missing field `action`");
    }
}

// ---- libraries ----

TEST(Libraries, NativesExtractAndDownloads) {
    Version v = Version::parse(fixture("natives.json"));
    const Platform host = Platform::current();
    const Platform win32{"windows", "x86", ""};
    const Library& glue = v.libraries.at(0);
    // The classifier depends on the platform. On windows, arch x86 and x86_64 give different
    // suffixes, -32 and -64.
    EXPECT_EQ(glue.natives_classifier(host), "natives-linux");
    EXPECT_EQ(glue.natives_classifier(win32), "natives-windows-32");
    EXPECT_EQ(glue.natives_classifier(Platform{"windows", "x86_64", ""}), "natives-windows-64");
    EXPECT_EQ(glue.natives_download(host),
              (DownloadRef{"https://example.invalid/glue-3.2-natives-linux.jar", std::string("ff66")}));
    // natives_classifier for win32 gives a name, but the download is empty because the classifiers
    // map has no entry by that name. For osx, on the next line, there is no classifier at all.
    EXPECT_FALSE(glue.natives_download(win32));  // no classifier of that name
    EXPECT_FALSE(glue.natives_classifier(Platform{"osx", "x86_64", ""}));
    EXPECT_EQ(glue.extract_excludes(), (std::vector<std::string>{"META-INF/", "docs/"}));
    // A backslash-separated entry path still matches the "docs/" prefix, so separators are
    // compared as if normalized.
    EXPECT_TRUE(glue.excludes_entry("docs\\readme.txt"));
    EXPECT_FALSE(glue.excludes_entry("libglue.so"));
    EXPECT_FALSE(glue.natives_only());

    const Library& sound = v.libraries.at(1);
    EXPECT_EQ(sound.natives_classifier(host), "natives-64-64");
    EXPECT_EQ(sound.natives_download(host)->sha1, "0077");
    EXPECT_TRUE(sound.natives_only());

    // has_natives is true even though there is no download for the host. Its exclusion list falls
    // back to the single "META-INF/" default.
    const Library& empty = v.libraries.at(2);
    EXPECT_TRUE(empty.has_natives());
    EXPECT_TRUE(empty.natives_only());
    EXPECT_FALSE(empty.natives_download(host));
    EXPECT_EQ(empty.extract_excludes(), (std::vector<std::string>{"META-INF/"}));
}

TEST(Libraries, ExtractExclusions) {
    struct Case {
        const char* extract;
        std::vector<std::string> excludes;
    };
    // The default ["META-INF/"] is used when extract is null, has no exclude, or is not an object.
    // An explicit empty list excludes nothing. Non-string entries in the list are dropped.
    const Case cases[] = {
        {"null", {"META-INF/"}},
        {"{}", {"META-INF/"}},
        {"{\"exclude\":\"META-INF/\"}", {"META-INF/"}},
        {"{\"exclude\":[]}", {}},
        {"{\"exclude\":[1,\"a/\",null]}", {"a/"}},
        {"[\"x\"]", {"META-INF/"}},
    };
    for (const auto& c : cases) {
        Library lib = library(std::string("{\"name\":\"a:b:1\",\"extract\":") + c.extract + "}");
        EXPECT_EQ(lib.extract_excludes(), c.excludes) << c.extract;
    }
}

TEST(Libraries, ArtifactUrls) {
    struct Case {
        const char* library;
        std::optional<std::string> url;
        std::optional<std::string> sha1;
    };
    const Case cases[] = {
        {"{\"name\":\"a.b:c:1.0\",\"downloads\":{\"artifact\":{\"url\":\"U\"}}}", "U", std::nullopt},
        {"{\"name\":\"x\",\"downloads\":{\"artifact\":{\"url\":\"U\",\"sha1\":\"S\"}}}", "U", "S"},
        // An empty artifact URL gives nothing, and the repository base is not tried instead.
        {"{\"name\":\"a.b:c:1.0\",\"url\":\"https://r.invalid\",\"downloads\":{\"artifact\":{\"url\":\"\"}}}",
         std::nullopt, std::nullopt},
        {"{\"name\":\"a.b:c:1.0\",\"url\":\"https://r.invalid///\"}", "https://r.invalid/a/b/c/1.0/c-1.0.jar",
         std::nullopt},
        {"{\"name\":\"a.b:c:1.0\",\"url\":\"\"}", "/a/b/c/1.0/c-1.0.jar", std::nullopt},
        {"{\"name\":\"a.b:c:1.0:natives-linux\"}",
         std::string(kLibraryRepository) + "/a/b/c/1.0/c-1.0-natives-linux.jar", std::nullopt},
        {"{\"name\":\"a:b\",\"url\":\"https://r.invalid\"}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = library(c.library).artifact_download();
        EXPECT_EQ(d ? std::optional(d->url) : std::nullopt, c.url) << c.library;
        EXPECT_EQ(d ? d->sha1 : std::nullopt, c.sha1) << c.library;
    }
}

TEST(Libraries, MavenPaths) {
    // Dots in the group become slashes, followed by artifact/version/artifact-version. An optional
    // fourth part becomes a -classifier suffix, and text after the first '@' replaces "jar". For
    // example, "a.b:c:1.0:x@txt" gives a/b, then c/1.0, then c-1.0-x.txt. A fifth part is ignored.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a.b:c:1.0", "a/b/c/1.0/c-1.0.jar"},
        {"a.b:c:1.0:natives-linux", "a/b/c/1.0/c-1.0-natives-linux.jar"},
        {"a.b:c:1.0@zip", "a/b/c/1.0/c-1.0.zip"},
        {"a.b:c:1.0:x@txt", "a/b/c/1.0/c-1.0-x.txt"},
        {"a.b:c:1.0:x:y", "a/b/c/1.0/c-1.0-x.jar"},
        {"a:b.c:2.0-rc1", "a/b.c/2.0-rc1/b.c-2.0-rc1.jar"},
        {"a:b:1@", "a/b/1/b-1."},
        {"a:b", std::nullopt},
        {"a:b@c:1", std::nullopt},
        {":b:1", std::nullopt},
        {".a:b:1", std::nullopt},
        {"a:..:1", std::nullopt},
        {"a:b:..", std::nullopt},
        {"a..b:c:1", "a//b/c/1/c-1.jar"},  // odd but still below its directory
        {"a:b:1@x@y", "a/b/1/b-1.x@y"},
        {"a:b::", "a/b//b--.jar"},
        {"a:b:1:/../x", std::nullopt},
        {"", std::nullopt},
    };
    // Names with fewer than three parts, an '@' before the last part, an empty or dot-led group,
    // ".." segments, or a "/../" classifier give no path.
    for (const auto& [coordinate, path] : cases) EXPECT_EQ(maven_path(coordinate), path) << coordinate;
}

// ---- rules ----

TEST(Rules, Decisions) {
    struct Case {
        const char* rules;
        Features features;
        bool allowed;
    };
    // An empty list allows. Otherwise the start is disallowed, and each rule that applies sets the
    // result to its action, so the last applying rule wins. Only the exact text "allow" allows;
    // "Allow", "allow " and "" act as disallow. Traced on linux, [allow, disallow on osx] allows:
    // the first rule applies and the second does not. OS name and arch compare case-sensitively. A
    // feature missing from the given map counts as false. Unknown keys like "extra" and "family"
    // are ignored, and a rule may also be a positional array.
    const Case cases[] = {
        {"[]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"osx\"}}]", {}, false},
        {"[{\"action\":\"allow\"}]", {}, true},
        {"[{\"action\":\"allow\"},{\"action\":\"disallow\",\"os\":{\"name\":\"osx\"}}]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"osx\"}},{\"action\":\"allow\"}]", {}, true},
        {"[{\"action\":\"allow\"},{\"action\":\"disallow\"}]", {}, false},
        {"[{\"action\":\"disallow\"},{\"action\":\"allow\"}]", {}, true},
        {"[{\"action\":\"Allow\"}]", {}, false},
        {"[{\"action\":\"allow \"}]", {}, false},
        {"[{\"action\":\"allow\"},{\"action\":\"\"}]", {}, false},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"linux\"}}]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"Linux\"}}]", {}, false},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"linux\",\"arch\":\"x86\"}}]", {}, false},
        {"[{\"action\":\"allow\",\"os\":{\"arch\":\"x86_64\"}}]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{\"version\":\"\"}}]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{\"version\":\"^^^$$\"}}]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{\"version\":\"$^\"}}]", {}, false},
        {"[{\"action\":\"allow\",\"os\":{\"version\":\"^10\\\\.\"}}]", {}, false},
        {"[{\"action\":\"allow\",\"os\":null}]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{}}]", {}, true},
        {"[{\"action\":\"allow\",\"os\":{\"name\":null,\"arch\":null,\"version\":null}}]", {}, true},
        {"[{\"action\":\"allow\",\"features\":{}}]", {}, true},
        {"[{\"action\":\"allow\",\"features\":null}]", {}, true},
        {"[{\"action\":\"allow\",\"features\":{\"is_demo_user\":true}}]", {}, false},
        {"[{\"action\":\"allow\",\"features\":{\"is_demo_user\":true}}]", {{"is_demo_user", true}}, true},
        {"[{\"action\":\"allow\",\"features\":{\"is_demo_user\":true}}]", {{"is_demo_user", false}}, false},
        {"[{\"action\":\"allow\",\"features\":{\"a\":false,\"b\":false}}]", {}, true},
        {"[{\"action\":\"allow\",\"features\":{\"a\":false,\"b\":true}}]", {{"b", true}}, true},
        {"[{\"action\":\"allow\",\"features\":{\"a\":false}}]", {{"a", true}}, false},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"linux\"},\"features\":{\"f\":true}}]", {}, false},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"osx\"},\"features\":{\"f\":true}}]", {{"f", true}}, false},
        {"[{\"action\":\"allow\",\"os\":{\"name\":\"linux\"},\"features\":{\"f\":true}}]", {{"f", true}}, true},
        {"[{\"action\":\"allow\",\"extra\":{\"x\":[1]},\"os\":{\"name\":\"linux\",\"family\":\"unix\"}}]", {}, true},
        {"[[\"allow\",[\"linux\"]]]", {}, true},  // positional form
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules_allow(rules(c.rules), Platform::current(), c.features), c.allowed) << c.rules;
    }
}

TEST(Rules, VersionPatternIsPlainText) {
    // With a fixed host version, the cases show that any leading '^' and trailing '$' characters
    // are stripped, and the rest must appear as a literal substring.
    const Platform host{"linux", "x86_64", "6.1.0-debian+x"};
    const std::pair<const char*, bool> cases[] = {
        {"^6\\.1", false},  // the backslash stands for itself
        {"^6.1$", true},   {"^^6.1.0-debian+x$$", true}, {"1.0-d", true}, {"6.1.0-debian+x.", false}, {"[0-9]", false},
    };
    for (const auto& [pattern, applies] : cases) {
        // js::dump escapes the pattern as a JSON string, so backslashes reach the rule unchanged.
        std::string text =
            std::string("[{\"action\":\"allow\",\"os\":{\"version\":") + js::dump(js::Value(pattern)) + "}}]";
        EXPECT_EQ(rules_allow(rules(text), host, {}), applies) << pattern;
    }
}

TEST(Rules, CurrentPlatform) {
    // Values of the build host. Decisions, Fixtures and the merge tests assume these exact values.
    Platform p = Platform::current();
    EXPECT_EQ(p.name, "linux");
    EXPECT_EQ(p.arch, "x86_64");
    EXPECT_EQ(p.version, "");
}

// ---- merge ----

const Platform kHost = Platform::current();

TEST(Merge, ScalarsAndRecords) {
    Version parent = Version::parse(
        "{\"id\":\"p\",\"inheritsFrom\":\"gp\",\"mainClass\":\"P\",\"minecraftArguments\":\"--p\",\"assets\":\"pa\","
        "\"type\":\"release\",\"assetIndex\":{\"id\":\"pi\",\"url\":\"pu\",\"sha1\":\"ps\"},"
        "\"javaVersion\":{\"component\":\"pc\",\"majorVersion\":17},\"logging\":{\"p\":1},"
        "\"downloads\":{\"client\":{\"url\":\"pc\"},\"server\":{\"url\":\"ps\"}}}");

    // The rvalue form consumes the parent, so a clone is passed. The result takes id from the
    // child, drops inheritsFrom, and takes every field the child leaves absent from the parent.
    Version bare = Version::parse("{\"id\":\"c\"}").merge_over(parent.clone(), kHost);
    EXPECT_EQ(bare.id, "c");
    EXPECT_FALSE(bare.inherits_from);
    Version expected = parent.clone();
    expected.id = "c";
    expected.inherits_from.reset();
    EXPECT_EQ(text_of(bare), text_of(expected));

    // The child sets some fields and leaves minecraftArguments and assets absent, so those come
    // from the parent. Its assetIndex lacks sha1 and its javaVersion lacks component.
    Version child = Version::parse(
        "{\"id\":\"c\",\"inheritsFrom\":\"p\",\"mainClass\":\"C\",\"type\":\"loader\","
        "\"assetIndex\":{\"id\":\"ci\",\"url\":\"cu\"},\"javaVersion\":{\"majorVersion\":21},\"logging\":[],"
        "\"downloads\":{\"client\":{\"url\":\"cc\"},\"server\":{\"url\":\"cs\"}}}");
    Version m = child.merge_over(parent, kHost);  // const& form: the child stays usable
    EXPECT_EQ(child.id, "c");
    EXPECT_EQ(m.id, "c");
    EXPECT_FALSE(m.inherits_from);
    EXPECT_EQ(m.main_class, "C");
    EXPECT_EQ(m.minecraft_arguments, "--p");
    EXPECT_EQ(m.assets, "pa");
    EXPECT_EQ(m.type, "loader");
    EXPECT_EQ(m.asset_index->id, "ci");
    EXPECT_FALSE(m.asset_index->sha1);  // whole records, never mixed
    EXPECT_EQ(m.java_version->major_version, 21u);
    EXPECT_FALSE(m.java_version->component);
    EXPECT_EQ(js::dump(*m.logging), "{\"p\":1}");  // a list names no configuration (see Merge.Logging)
    EXPECT_EQ(m.downloads.client->url, "cc");
    EXPECT_EQ(m.downloads.server->url, "ps");  // the server download is always the parent's

    // A child with no client download gets the parent's client.
    Version server_only =
        Version::parse("{\"id\":\"c\",\"downloads\":{\"server\":{\"url\":\"cs\"}}}").merge_over(parent, kHost);
    EXPECT_EQ(server_only.downloads.client->url, "pc");
    EXPECT_EQ(server_only.downloads.server->url, "ps");
}

// A child's "logging" adds or replaces only the configurations it names: Forge's installers write
// an empty object, and the game's client configuration (the log4j fix) must stay.
TEST(Merge, Logging) {
    const std::string client = R"({"argument":"-Dlog4j.configurationFile=${path}","type":"log4j2-xml"})";
    struct Case {
        std::string child;   // the child's "logging", or "none"
        std::string parent;  // the parent's, or "none"
        std::string merged;  // the result's, or "none"
    };
    // Traces: a child's map entry replaces the parent's under the same key, a new key is added,
    // and a null entry is skipped. A non-object child value is ignored. With no parent logging,
    // the child's value is kept as written, even {}. With neither present, the result stays
    // absent.
    const Case cases[] = {
        {"{}", R"({"client":)" + client + "}", R"({"client":)" + client + "}"},
        {"none", R"({"client":)" + client + "}", R"({"client":)" + client + "}"},
        {R"({"client":{"own":1}})", R"({"client":)" + client + "}", R"({"client":{"own":1}})"},
        {R"({"server":{"s":1}})", R"({"client":)" + client + "}", R"({"client":)" + client + R"(,"server":{"s":1}})"},
        {R"({"client":null})", R"({"client":)" + client + "}", R"({"client":)" + client + "}"},
        {"[]", R"({"client":)" + client + "}", R"({"client":)" + client + "}"},
        {"{}", "none", "{}"},
        {R"({"client":{"own":1}})", "none", R"({"client":{"own":1}})"},
        {"none", "none", "none"},
    };
    for (const auto& c : cases) {
        // "none" omits the logging key entirely rather than writing null.
        auto doc = [](const std::string& id, const std::string& logging) {
            return Version::parse("{\"id\":\"" + id + "\"" + (logging == "none" ? "" : ",\"logging\":" + logging) +
                                  "}");
        };
        Version m = doc("c", c.child).merge_over(doc("p", c.parent), kHost);
        EXPECT_EQ(m.logging ? js::dump(*m.logging) : "none", c.merged) << c.child << " over " << c.parent;
    }
}

TEST(Merge, Arguments) {
    struct Case {
        const char* child;
        const char* parent;
        const char* merged;  // the result's "arguments", or "none"
    };
    // The parent's lists come first and the child's are appended with duplicates kept, so "x"
    // appears twice in the first case. If only one side has arguments, the missing lists are
    // filled in empty. When both are null, the result has no arguments.
    const Case cases[] = {
        {"{\"game\":[\"a\",\"x\"],\"jvm\":[1]}", "{\"game\":[\"x\",{\"k\":1}],\"jvm\":[]}",
         "{\"game\":[\"x\",{\"k\":1},\"a\",\"x\"],\"jvm\":[1]}"},
        {"{\"game\":[\"c\"]}", "null", "{\"game\":[\"c\"],\"jvm\":[]}"},
        {"null", "{\"jvm\":[\"p\"]}", "{\"game\":[],\"jvm\":[\"p\"]}"},
        {"{}", "null", "{\"game\":[],\"jvm\":[]}"},
        {"null", "null", "none"},
    };
    for (const auto& c : cases) {
        Version child = Version::parse(std::string("{\"id\":\"c\",\"arguments\":") + c.child + "}");
        Version parent = Version::parse(std::string("{\"id\":\"p\",\"arguments\":") + c.parent + "}");
        Version m = std::move(child).merge_over(std::move(parent), kHost);
        EXPECT_EQ(m.arguments ? js::to_text(*m.arguments) : "none", c.merged) << c.child << " over " << c.parent;
    }
    // A child's minecraftArguments string does not remove the parent's arguments; the result
    // carries both.
    Version both = Version::parse("{\"id\":\"c\",\"minecraftArguments\":\"--c\"}")
                       .merge_over(Version::parse("{\"id\":\"p\",\"arguments\":{\"game\":[\"g\"]}}"), kHost);
    EXPECT_EQ(both.minecraft_arguments, "--c");
    ASSERT_TRUE(both.arguments);
    EXPECT_EQ(both.arguments->game.size(), 1u);
}

TEST(Merge, Libraries) {
    struct Case {
        const char* child;  // "libraries" arrays
        const char* parent;
        std::vector<std::string> merged;
    };
    // The child's entries come first, then the parent's entries whose key is not yet taken, and
    // within one list the first holder of a key wins. The cases show the key is the group, the
    // artifact, the fourth part as written including any "@ext", and whether natives is set; the
    // version and any fifth part do not count. So g:a:1@zip replaces g:a:2, while g:a:1:c@zip and
    // g:a:1:c both stay.
    const Case cases[] = {
        {"[]", "[{\"name\":\"g:a:1\"},{\"name\":\"g:b:1\"},{\"name\":\"g:a:0\"}]", {"g:a:1", "g:b:1"}},
        {"[{\"name\":\"g:a:2\"}]", "[{\"name\":\"g:z:1\"},{\"name\":\"g:a:1\"}]", {"g:a:2", "g:z:1"}},
        {"[{\"name\":\"g:a:1:x\"}]", "[{\"name\":\"g:a:2:x\"},{\"name\":\"g:a:1\"}]", {"g:a:1:x", "g:a:1"}},
        {"[{\"name\":\"g:a:1:x:y\"}]", "[{\"name\":\"g:a:2:x:z\"}]", {"g:a:1:x:y"}},
        {"[{\"name\":\"g:a:1\",\"natives\":{}}]",
         "[{\"name\":\"g:a:1\"},{\"name\":\"g:a:0\",\"natives\":{\"linux\":\"n\"}}]",
         {"g:a:1+natives", "g:a:1"}},
        {"[{\"name\":\"g:a:1\",\"natives\":null}]", "[{\"name\":\"g:a:0\"}]", {"g:a:1"}},
        {"[{\"name\":\"plain\"},{\"name\":\"plain\"}]", "[{\"name\":\"plain:x\"}]", {"plain", "plain:x"}},
        {"[{\"name\":\"g:a:1@zip\"}]", "[{\"name\":\"g:a:2\"}]", {"g:a:1@zip"}},
        {"[{\"name\":\"g:a:1:c@zip\"}]", "[{\"name\":\"g:a:1:c\"}]", {"g:a:1:c@zip", "g:a:1:c"}},
        {"[{\"name\":\"\"},{\"name\":\":\"}]", "[{\"name\":\"\"},{\"name\":\"::\"}]", {"", ":"}},
    };
    for (const auto& c : cases) {
        Version child = Version::parse(std::string("{\"id\":\"c\",\"libraries\":") + c.child + "}");
        Version parent = Version::parse(std::string("{\"id\":\"p\",\"libraries\":") + c.parent + "}");
        EXPECT_EQ(names(std::move(child).merge_over(std::move(parent), kHost)), c.merged)
            << c.child << " over " << c.parent;
    }
}

// The publisher's 1.14 to 1.18 documents list each LWJGL module twice: an osx-only 3.2.1 entry,
// then 3.2.2 for every other system (as a jar and again as natives). A library the platform leaves
// out must not take the key from the one it keeps, in the parent alone as over a child.
TEST(Merge, RulesAreDecidedBeforeTheKey) {
    const std::string mac = R"("rules":[{"action":"allow","os":{"name":"osx"}}])";
    const std::string not_mac = R"("rules":[{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])";
    const std::string lwjgl = "[{\"name\":\"org.lwjgl:lwjgl:3.2.1\"," + mac + "}," +
                              "{\"name\":\"org.lwjgl:lwjgl:3.2.1\",\"natives\":{\"osx\":\"natives-macos\"}," + mac +
                              "}," + "{\"name\":\"org.lwjgl:lwjgl:3.2.2\"," + not_mac + "}," +
                              "{\"name\":\"org.lwjgl:lwjgl:3.2.2\",\"natives\":{\"linux\":\"natives-linux\"}," +
                              not_mac + "}]";
    const Platform osx{"osx", "x86_64", ""};
    struct Case {
        std::string child;
        std::string parent;
        Platform platform;
        std::vector<std::string> used;  // what the platform's rules then admit, in order
    };
    // On linux the osx-only 3.2.1 pair does not claim its keys, so the 3.2.2 pair survives. On osx
    // the 3.2.2 pair is refused by its own rules after the merge. The expected list shows only
    // what the platform's rules then admit, not every merged entry.
    const Case cases[] = {
        {"[]", lwjgl, kHost, {"org.lwjgl:lwjgl:3.2.2", "org.lwjgl:lwjgl:3.2.2+natives"}},
        {"[{\"name\":\"net.fabricmc:fabric-loader:0.15\"}]",
         lwjgl,
         kHost,
         {"net.fabricmc:fabric-loader:0.15", "org.lwjgl:lwjgl:3.2.2", "org.lwjgl:lwjgl:3.2.2+natives"}},
        {"[]", lwjgl, osx, {"org.lwjgl:lwjgl:3.2.1", "org.lwjgl:lwjgl:3.2.1+natives"}},
        // A child's entry for another system leaves the parent's in place ...
        {"[{\"name\":\"g:a:2\"," + mac + "}]", "[{\"name\":\"g:a:1\"}]", kHost, {"g:a:1"}},
        // ... and one for this system still replaces it, past the parent's entry for another system.
        {"[{\"name\":\"g:a:3\"}]", "[{\"name\":\"g:a:2\"," + mac + "},{\"name\":\"g:a:1\"}]", kHost, {"g:a:3"}},
    };
    for (const auto& c : cases) {
        Version child = Version::parse("{\"id\":\"c\",\"libraries\":" + c.child + "}");
        Version parent = Version::parse("{\"id\":\"p\",\"libraries\":" + c.parent + "}");
        Version m = std::move(child).merge_over(std::move(parent), c.platform);
        std::vector<std::string> used;
        for (const auto& lib : m.libraries) {
            if (rules_allow(lib.rules, c.platform, {})) used.push_back(lib.name + (lib.natives ? "+natives" : ""));
        }
        EXPECT_EQ(used, c.used) << c.child << " over " << c.parent << " on " << c.platform.name;
    }
}

TEST(Merge, LoaderProfileOverGameVersion) {
    Version game = Version::parse(fixture("modern.json"));
    Version loader = Version::parse(fixture("loader.json"));
    ASSERT_EQ(loader.inherits_from, game.id);
    // The lvalue loader merges over a clone, so game stays usable for the final check.
    Version m = loader.merge_over(game.clone(), kHost);
    EXPECT_EQ(m.id, "9.9-loader-0.5");
    EXPECT_FALSE(m.inherits_from);
    EXPECT_EQ(m.main_class, "org.example.loader.Launch");
    EXPECT_EQ(m.asset_index->id, "17");
    EXPECT_EQ(m.downloads.client->url, "https://example.invalid/9.9/client.jar");
    // The loader's netty 4.2 takes the netty key and the front position, so the game's 4.1 entry
    // does not appear in the merged list.
    EXPECT_EQ(names(m), (std::vector<std::string>{"org.example:netty:4.2", "org.example.loader:loader:0.5",
                                                  "org.example:mac-only:1.0", "org.example:not-on-mac:1.0"}));
    // The game list has four entries from modern.json, as Fixtures checks, and the loader's entry
    // is appended last.
    EXPECT_EQ(m.arguments->game.size(), 5u);
    EXPECT_EQ(m.arguments->game.back(), "--loader");
    EXPECT_EQ(m.arguments->jvm.back(), "-Dloader.side=client");
    // The parent copy is independent of what the merge consumed.
    EXPECT_EQ(game.libraries.front().name, "org.example:netty:4.1");
}
