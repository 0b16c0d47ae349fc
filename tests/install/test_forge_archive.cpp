/*
 * Tests how an installer archive is read: its install_profile.json and the version JSON that
 * profile names, the refusal of the older installer shape, the error chains for missing or
 * malformed parts, the size limit on JSON members, copying one member into a scratch folder,
 * turning member names into enclosed path pieces, and unpacking the archive's maven/ tree into a
 * libraries folder. Archives are built per test with testutil's zip helpers; make_raw_zip builds
 * entries from given sizes, so the unpack limits can be driven without large data. The unpack
 * tests check written files by content and folder listing, check that a file at the target is
 * replaced rather than written through, and check that a refused unpack leaves no folder behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "download/store.hpp"
#include "install/forge_archive.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using testutil::dir_names;
using testutil::error_of;
using testutil::error_text;
using testutil::make_raw_zip;
using testutil::make_zip;
using testutil::raw_entries;
using testutil::RawEntry;
using testutil::read_file;
using testutil::write_file;

namespace {

// Smallest version JSON the reader accepts here: an id and the version it inherits from.
const std::string kVersionJson = R"({"id": "1.20.1-forge-47.1.0", "inheritsFrom": "1.20.1"})";

// Builds a profile whose "json" member is json_member, inserted without escaping. extra is placed
// after that member, so it must start with a comma.
std::string profile(const std::string& json_member, const std::string& extra = "") {
    return R"({"version": "1.20.1-forge-47.1.0", "minecraft": "1.20.1", "json": ")" + json_member + "\"" + extra + "}";
}

}  // namespace

// Leading slashes are dropped from the "json" member: "/version.json" and "//x.json" name
// top-level members, and "v/a.json" keeps its folder.
TEST(ForgeInstaller, ReadsTheProfileAndTheVersionItNames) {
    testutil::TempDir tmp;
    struct Case {
        std::string json;
        std::string member;
    } cases[] = {{"/version.json", "version.json"}, {"//x.json", "x.json"}, {"v/a.json", "v/a.json"}};
    for (const auto& c : cases) {
        fs::path jar = tmp / "installer.jar";
        make_zip(jar, {{"install_profile.json", profile(c.json)}, {c.member, kVersionJson}});
        auto [p, v] = forge::read_installer(jar);
        EXPECT_EQ(p.minecraft, "1.20.1") << c.json;
        EXPECT_EQ(v.id, "1.20.1-forge-47.1.0") << c.json;
        EXPECT_EQ(v.inherits_from, "1.20.1");
        // Absent lists and maps read empty.
        EXPECT_TRUE(p.data.empty());
        EXPECT_TRUE(p.processors.empty());
        EXPECT_TRUE(p.libraries.empty());
        // A missing "path" member reads as absent, not as an empty string.
        EXPECT_FALSE(p.path);
    }
}

// Installers before 1.13 carry their steps under "install" and their version under "versionInfo":
// that form is refused as such, not as a profile that fails to read.
TEST(ForgeInstaller, TheOldInstallerFormIsRefusedAsUnsupported) {
    testutil::TempDir tmp;
    // The second profile also has the newer "minecraft" and "json" members; having "install" and
    // "versionInfo" is still enough to refuse it.
    const std::string profiles[] = {
        R"({"install": {"profileName": "Forge", "minecraft": "1.7.10"}, "versionInfo": {"id": "1.7.10-Forge"},
            "optionals": []})",
        R"({"install": {}, "versionInfo": {}, "minecraft": "1", "json": "v"})",
    };
    for (const auto& text : profiles) {
        SCOPED_TRACE(text);
        fs::path jar = tmp / "installer.jar";
        make_zip(jar, {{"install_profile.json", text}});
        // The unary + turns each captureless lambda into a plain function pointer, so both fit one
        // initializer list; the two readers must refuse with the same text.
        for (auto read : {+[](const fs::path& j) { forge::read_installer(j); },
                          +[](const fs::path& j) { forge::read_install_profile(j); }}) {
            auto e = error_of([&] { read(jar); });
            EXPECT_EQ(e.text(),
                      "this installer form is not supported: its install_profile.json has the pre-1.13 \"install\" "
                      "and \"versionInfo\" shape");
        }
    }
}

TEST(ForgeInstaller, ProfileRecords) {
    testutil::TempDir tmp;
    fs::path jar = tmp / "installer.jar";
    // "path" set to null and an unknown member are both accepted; data entries and processors
    // carry the fields checked below.
    make_zip(jar, {{"install_profile.json", profile("/version.json", R"(, "path": null, "unknown": 1,
                     "data": {"A": {"client": "'x'"}, "B": {"client": "c", "server": "s"}},
                     "processors": [{"jar": "a:b:1"}, {"jar": "a:b:2", "sides": [], "args": ["x"],
                                     "classpath": ["c:d:1"], "outputs": {"{A}": "'h'"}},
                                    {"jar": "a:b:3", "sides": null}],
                     "libraries": [{"name": "a:b:1"}])")},
                   {"version.json", kVersionJson}});
    auto [p, v] = forge::read_installer(jar);
    ASSERT_EQ(p.data.size(), 2u);
    // Entry "A" has no server value and reads as an empty string; "client" is required, as a later
    // test shows.
    EXPECT_EQ(p.data["A"].server, "");
    EXPECT_EQ(p.data["B"].server, "s");
    ASSERT_EQ(p.processors.size(), 3u);
    EXPECT_FALSE(p.processors[0].sides);  // absent is none, not an empty list
    // An empty "sides" list stays an empty list, while a null one reads as absent, like a missing
    // one.
    ASSERT_TRUE(p.processors[1].sides);
    EXPECT_TRUE(p.processors[1].sides->empty());
    EXPECT_FALSE(p.processors[2].sides);
    EXPECT_EQ(p.processors[1].outputs.at("{A}"), "'h'");
    EXPECT_EQ(p.libraries.at(0).name, "a:b:1");
}

TEST(ForgeInstaller, ReadFailures) {
    testutil::TempDir tmp;
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        // Outermost context first; only these first entries of the chain are compared.
        std::vector<std::string> chain_starts;  // outermost first
        std::string mentions;
    } cases[] = {
        {"no profile",
         {{"version.json", kVersionJson}},
         {"installer has no install_profile.json (pre-1.13 installers do not)"},
         ""},
        {"a profile without its version",
         {{"install_profile.json", R"({"minecraft": "1", "json": "v", "install": {}})"}},
         {"parsing install_profile.json"},
         "missing field `version`"},
        {"a data value without a client",
         {{"install_profile.json", profile("v", R"(, "data": {"A": {"server": "s"}})")}},
         {"parsing install_profile.json"},
         "missing field `client`"},
        {"null processors",
         {{"install_profile.json", profile("v", R"(, "processors": null)")}},
         {"parsing install_profile.json"},
         "invalid type: null"},
        {"a processor of the wrong type",
         {{"install_profile.json", profile("v", R"(, "processors": [1])")}},
         {"parsing install_profile.json"},
         "struct Processor"},
        {"no version member",
         {{"install_profile.json", profile("//missing.json")}},
         {"installer has no missing.json"},
         ""},
        {"a version member that is no version",
         {{"install_profile.json", profile("/v.json")}, {"v.json", R"({"id": 3})"}},
         {"parsing the installer's version JSON"},
         ""},
    };
    // All cases' jars are built in one make_zips call, each named after its case.
    std::vector<std::pair<fs::path, testutil::ZipEntries>> jars;
    for (const auto& c : cases) jars.emplace_back(tmp / (c.name + ".jar"), c.entries);
    testutil::make_zips(jars);
    for (const auto& c : cases) {
        fs::path jar = tmp / (c.name + ".jar");
        auto e = error_of([&] { forge::read_installer(jar); });
        // The chain must be longer than the listed starts, so there is always an innermost cause
        // under the context.
        ASSERT_GE(e.chain().size(), c.chain_starts.size() + 1) << c.name << ": " << e.text();
        for (size_t i = 0; i < c.chain_starts.size(); ++i) EXPECT_EQ(e.chain()[i], c.chain_starts[i]) << c.name;
        // An empty mentions string is found in any text, so those cases check the chain only.
        EXPECT_NE(e.text().find(c.mentions), std::string::npos) << c.name << ": " << e.text();
    }
    auto missing = error_of([&] { forge::read_installer(tmp / "absent.jar"); });
    // A missing jar is reported under "opening" with its full path.
    EXPECT_EQ(missing.outermost(), "opening " + (tmp / "absent.jar").string());
    write_file(tmp / "not.jar", "not a zip");
    // A file that is not a ZIP yields a one-entry chain: no context is added to the archive's own
    // error.
    EXPECT_EQ(error_of([&] { forge::read_installer(tmp / "not.jar"); }).chain().size(), 1u);
}

TEST(ForgeInstaller, JsonMembersAreReadOnlyUpToTheLimit) {
    testutil::TempDir tmp;
    // 64 KiB, which is the 65536 named in the messages below.
    const uint64_t limit = 64 * 1024;
    // Valid documents that inflate to a given size (spaces compress to almost nothing).
    auto padded = [](std::string doc, size_t size) { return doc.insert(doc.size() - 1, size - doc.size(), ' '); };
    // Exactly 65536 bytes: the limit itself is allowed.
    const std::string at_limit = padded(profile("/v.json"), limit);
    // A single value of 65536 characters puts the profile over the limit whatever whitespace it
    // has, so the size, not the layout, is what is checked.
    const std::string long_value = profile("/v.json", ", \"x\": \"" + std::string(limit, 'a') + "\"");
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string expect;  // empty: read
    } cases[] = {
        {"both at the limit", {{"install_profile.json", at_limit}, {"v.json", padded(kVersionJson, limit)}}, ""},
        {"a profile one byte over",
         {{"install_profile.json", at_limit + " "}, {"v.json", kVersionJson}},
         "install_profile.json is larger than the limit of 65536 bytes"},
        {"one long value in the profile",
         {{"install_profile.json", long_value}, {"v.json", kVersionJson}},
         "install_profile.json is larger than the limit of 65536 bytes"},
        {"a version JSON over",
         {{"install_profile.json", profile("/v.json")}, {"v.json", padded(kVersionJson, 3 * limit)}},
         "v.json is larger than the limit of 65536 bytes"},
    };
    for (const auto& c : cases) {
        fs::path jar = tmp / (c.name + ".jar");
        make_zip(jar, c.entries);
        // The limit is passed to the reader explicitly, so these cases do not depend on its
        // default.
        EXPECT_EQ(error_text([&] { forge::read_installer(jar, limit); }),
                  c.expect.empty() ? std::string(testutil::kNoError) : c.expect)
            << c.name;
    }
}

TEST(ForgeInstaller, ExtractMember) {
    testutil::TempDir tmp;
    fs::path jar = tmp / "installer.jar";
    // Members named ".." and "a/.." test how a member name becomes a file name.
    make_zip(jar, {{"data/client.lzma", "lzma bytes"}, {"top", "t"}, {"..", "dots"}, {"a/..", "x"}});
    fs::path scratch = tmp / "inst" / "scratch";

    // A missing member creates nothing.
    EXPECT_EQ(error_of([&] { forge::extract_member(jar, "/data/server.lzma", scratch); }).outermost(),
              "installer has no data/server.lzma");
    // Checked before anything is created: not even the scratch folder's parents appear.
    EXPECT_FALSE(fs::exists(tmp / "inst"));

    // Leading slashes are dropped and the remaining '/' becomes '_', so "/data/client.lzma" is
    // copied to scratch/data_client.lzma.
    fs::path out = forge::extract_member(jar, "/data/client.lzma", scratch);
    EXPECT_EQ(out, scratch / "data_client.lzma");
    EXPECT_EQ(read_file(out), "lzma bytes");
    EXPECT_EQ(forge::extract_member(jar, "//top", scratch), scratch / "top");
    // "a/.." becomes the plain name "a_..", so its ".." is no longer a path step.
    EXPECT_EQ(forge::extract_member(jar, "a/..", scratch), scratch / "a_..");

    // A second extraction replaces the copy without writing through a link at its place.
    write_file(tmp / "elsewhere", "keep");
    fs::remove(out);
    // A link now stands at the copy's place, pointing at a file that must keep its bytes.
    fs::create_symlink(tmp / "elsewhere", out);
    forge::extract_member(jar, "data/client.lzma", scratch);
    EXPECT_EQ(read_file(tmp / "elsewhere"), "keep");
    EXPECT_EQ(read_file(out), "lzma bytes");

    // A member name that makes no plain file name inside the scratch directory is refused.
    EXPECT_NE(error_text([&] { forge::extract_member(jar, "/..", scratch); }), testutil::kNoError);
    // Nothing was written one level up; the scratch folder holds only the three earlier copies.
    EXPECT_FALSE(fs::exists(tmp / "inst" / "dots"));
    EXPECT_EQ(dir_names(scratch), (std::vector<std::string>{"a_..", "data_client.lzma", "top"}));

    // An installer that cannot be opened gives the system's error alone.
    EXPECT_EQ(error_of([&] { forge::extract_member(tmp / "absent.jar", "top", scratch); }).chain().size(), 1u);
}

// Names become path pieces: leading slashes and a drive prefix are dropped, a backslash separates
// pieces like '/', "." is dropped and ".." removes the piece before it. E.g. "maven/./a/../b"
// gives {"maven", "b"}. A ".." with nothing to remove, or a NUL in the name, gives no pieces.
TEST(ForgeInstaller, EnclosedNames) {
    struct Case {
        std::string name;
        std::optional<std::vector<std::string>> pieces;
    } cases[] = {
        {"maven/a/b.jar", std::vector<std::string>{"maven", "a", "b.jar"}},
        {"/maven/a/b.jar", std::vector<std::string>{"maven", "a", "b.jar"}},
        {"C:\\maven\\a", std::vector<std::string>{"maven", "a"}},
        {"maven/./a/../b", std::vector<std::string>{"maven", "b"}},
        {"maven/../x.jar", std::vector<std::string>{"x.jar"}},
        {"../maven/x.jar", std::nullopt},
        {"maven/../../x", std::nullopt},
        {std::string("maven/a\0b", 9), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(forge::enclosed_pieces(c.name), c.pieces) << c.name;
}

TEST(ForgeInstaller, EmbeddedMavenTree) {
    testutil::TempDir tmp;
    fs::path jar = tmp / "installer.jar";
    // Only members whose pieces start with "maven" are unpacked, with that first piece removed.
    // "maven/../x.jar" ends up outside the tree, "../maven/y.jar" escapes, "mavenx/a" and the bare
    // "maven" are other names, and "other/z.jar" is elsewhere, so none of them is written.
    make_zip(jar, {{"maven/", ""},
                   {"maven/net/", ""},
                   {"maven/net/example/lib/1.0/lib-1.0.jar", "lib"},
                   {"maven/../x.jar", "x"},
                   {"../maven/y.jar", "y"},
                   {"mavenx/a", "a"},
                   {"maven", "bare"},
                   {"/maven/a/b.jar", "ab"},
                   {"maven\\c\\d.jar", "cd"},
                   {"maven/empty/", ""},
                   {"other/z.jar", "z"}});
    fs::path libs = tmp / "inst" / "libraries";
    forge::extract_embedded_maven(jar, libs);
    EXPECT_EQ(read_file(libs / "net/example/lib/1.0/lib-1.0.jar"), "lib");
    EXPECT_EQ(read_file(libs / "a/b.jar"), "ab");
    EXPECT_EQ(read_file(libs / "c/d.jar"), "cd");
    // The folder entry "maven/empty/" creates no folder; only folders holding unpacked files
    // appear.
    EXPECT_EQ(dir_names(libs), (std::vector<std::string>{"a", "c", "net"}));
    EXPECT_EQ(dir_names(tmp / "inst"), std::vector<std::string>{"libraries"});
    // Nothing was written beside the libraries folder or the jar.
    EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"inst", "installer.jar"}));

    // Twice gives the same files; a file hard-linked from the content store is replaced, never
    // written through, so the store's copy keeps its content and hash.
    fs::path stored = tmp / "store-file";
    write_file(stored, "stored library");
    std::string hash = store::hash_file(stored);
    fs::remove(libs / "a/b.jar");
    // The unpacked file becomes a second name for the store's file, sharing its inode.
    fs::create_hard_link(stored, libs / "a/b.jar");
    // Unpacking again puts a new file at the name, so the store's copy keeps both its bytes and
    // its hash.
    forge::extract_embedded_maven(jar, libs);
    EXPECT_EQ(read_file(libs / "a/b.jar"), "ab");
    EXPECT_EQ(store::hash_file(stored), hash);
    EXPECT_EQ(read_file(libs / "net/example/lib/1.0/lib-1.0.jar"), "lib");

    EXPECT_EQ(error_of([&] { forge::extract_embedded_maven(tmp / "absent.jar", libs); }).outermost(),
              "opening " + (tmp / "absent.jar").string());
}

// A listed library's copy is held to the SHA-1 its listing publishes, whichever way the tree is
// unpacked: a copy with those bytes already in place stays (its inode too), a copy with other
// bytes fails by the coordinate and leaves nothing behind, and a copy listed with no hash is taken.
TEST(ForgeInstaller, ListedCopiesAreHeldToTheirHash) {
    // Builds a listed library whose SHA-1 is either in its artifact download (with an empty URL)
    // or on the library itself, so both places where a hash can be listed are tried.
    auto listed = [](const std::string& coordinate, std::optional<std::string> sha1, bool artifact) {
        version::Library lib;
        lib.name = coordinate;
        if (artifact) {
            version::Artifact a;
            a.url = "";
            a.sha1 = sha1;
            lib.downloads.artifact = a;
        } else {
            lib.sha1 = sha1;
        }
        return lib;
    };
    // The two ways of unpacking, tried one after the other with the same expectations.
    struct Way {
        std::string name;
        std::function<void(const fs::path&, const fs::path&, const std::vector<version::Library>&)> unpack;
    };
    const Way ways[] = {
        {"listed", [](const fs::path& jar, const fs::path& libs,
                      const std::vector<version::Library>& l) { forge::extract_listed_maven(jar, libs, l); }},
        {"whole tree", [](const fs::path& jar, const fs::path& libs,
                          const std::vector<version::Library>& l) { forge::extract_embedded_maven(jar, libs, l); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        testutil::TempDir tmp;
        fs::path jar = tmp / "installer.jar";
        make_zip(jar, {{"maven/g/good/1/good-1.jar", "good"},
                       {"maven/g/kept/1/kept-1.jar", "installer's kept"},
                       {"maven/g/free/1/free-1.jar", "free"},
                       {"maven/g/bad/1/bad-1.jar", "tampered"}});
        const fs::path libs = tmp / "libraries";
        // The copy already in place matches its listed hash while the installer carries other
        // bytes, so it must stay, inode included.
        write_file(libs / "g/kept/1/kept-1.jar", "verified");
        struct stat before {};
        ASSERT_EQ(::stat((libs / "g/kept/1/kept-1.jar").c_str(), &before), 0);
        // A stale copy with the wrong bytes; the installer's bytes match the listed hash, so they
        // replace it.
        write_file(libs / "g/good/1/good-1.jar", "stale");
        const std::vector<version::Library> good = {
            listed("g:good:1", digest::sha1_hex("good"), true),
            listed("g:kept:1", digest::sha1_hex("verified"), false),
            listed("g:free:1", std::nullopt, true),
        };
        way.unpack(jar, libs, good);
        EXPECT_EQ(read_file(libs / "g/good/1/good-1.jar"), "good");
        EXPECT_EQ(read_file(libs / "g/kept/1/kept-1.jar"), "verified");
        struct stat after {};
        ASSERT_EQ(::stat((libs / "g/kept/1/kept-1.jar").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(read_file(libs / "g/free/1/free-1.jar"), "free");

        // Uppercase digits are the same hash; other bytes are refused (unlisted, the whole tree took them).
        fs::remove_all(libs / "g/bad/1");
        std::vector<version::Library> bad = good;
        // Listed with the hash of "bad" while the installer carries "tampered", so the check must
        // fail by this coordinate.
        bad.push_back(listed("g:bad:1", digest::sha1_hex("bad"), true));
        std::string upper = digest::sha1_hex("good");
        // The first library's listed hash is uppercased; it must still match, so only the bad
        // library fails.
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        bad[0].downloads.artifact->sha1 = upper;
        EXPECT_EQ(error_text([&] { way.unpack(jar, libs, bad); }),
                  fmt::format("the installer's copy of g:bad:1 does not match its listed SHA-1: expected {}, got {}",
                              digest::sha1_hex("bad"), digest::sha1_hex("tampered")));
        // The refused copy leaves nothing in its folder.
        EXPECT_EQ(dir_names(libs / "g/bad/1"), std::vector<std::string>{});
    }
}

TEST(ForgeInstaller, EmbeddedMavenWriteFailureNamesTheFile) {
    testutil::TempDir tmp;
    fs::path jar = tmp / "installer.jar";
    make_zip(jar, {{"maven/a/b.jar", "ab"}});
    fs::path libs = tmp / "libraries";
    // A folder where the file should go makes the write fail, and the error's outermost context
    // names that file.
    fs::create_directories(libs / "a" / "b.jar");  // a directory where the file goes
    EXPECT_EQ(error_of([&] { forge::extract_embedded_maven(jar, libs); }).outermost(),
              "writing " + (libs / "a" / "b.jar").string());
}

TEST(ForgeInstaller, EmbeddedMavenTreeIsHeldToWhatItMayUnpack) {
    // 1 MiB, the 1048576 in the messages below.
    const uint64_t MiB = 1 << 20;
    zip::UnpackLimits tight;
    tight.max_total = MiB;
    tight.max_members = 50;
    // Same total as tight but practically no member cap, so only the byte total can refuse.
    zip::UnpackLimits roomy_count = tight;
    roomy_count.max_members = 100000;
    // No total cap, but with keep_free at its maximum the space counted as free is 0, so even the
    // 100-byte library is refused.
    zip::UnpackLimits no_room = roomy_count;
    no_room.max_total = UINT64_MAX;
    no_room.keep_free = UINT64_MAX;
    // Only the declared-size ratio can refuse: at most 2 times, with no floor.
    zip::UnpackLimits low_ratio = no_room;
    low_ratio.keep_free = 0;
    low_ratio.ratio_floor = 0;
    low_ratio.max_ratio = 2;
    // The 100-byte library every successful case must unpack.
    const RawEntry lib{"maven/net/example/lib/1.0/lib-1.0.jar", 100};
    std::string deep = "maven";
    // 80 "/d" steps: with "maven" removed, the name needs 80 folders plus the file, the 81 members
    // in the message.
    for (int i = 0; i < 80; ++i) deep += "/d";
    // An ordinary installer shape: a profile outside the tree, folder entries and 41 library
    // files, which stay under the 50-member and 1 MiB caps.
    std::vector<RawEntry> real{{"install_profile.json", 10}, {"maven/", 0}, {"maven/net/", 0}, lib};
    for (auto& r : raw_entries("maven/net/example/lib/1.0/lib-1.0-extra", ".jar", 40, 100)) real.push_back(r);
    // Members the tree does not take cost nothing, however many or large they claim to be.
    std::vector<RawEntry> outside{lib, {"data/client.lzma", 10, UINT64_MAX - 1}, {"maven/d/", 0, UINT64_MAX}};
    for (auto& r : raw_entries("data/f", "", 300, 1)) outside.push_back(r);
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        zip::UnpackLimits limits;
        const char* expect;  // empty: unpacked; else a part of the error
    } cases[] = {
        {"a member declaring nearly 2^64 saturates the total",
         {lib, {"maven/x.jar", 10, UINT64_MAX - 1}, {"maven/y.jar", 4096}},
         tight,
         "unpacks to 18446744073709551615 bytes, more than the limit of 1048576"},
        {"one-byte members cost a block each", raw_entries("maven/f", "", 300, 1), roomy_count,
         "unpacks to 1228800 bytes, more than the limit of 1048576"},
        {"more members than the cap", raw_entries("maven/f", "", 60, 1), tight,
         "unpacks 60 files and folders, more than the limit of 50"},
        {"the folders of a deep name count as members",
         {{deep + "/f.jar", 1}},
         tight,
         "unpacks 81 files and folders, more than the limit of 50"},
        {"more than the free space", {lib}, no_room, "more than the 0 bytes free on its file system"},
        {"declared far beyond its own size", {lib, {"maven/big.jar", 10, 64 * MiB}}, low_ratio, "more than 2 times"},
        {"an installer of ordinary shape", real, tight, ""},
        {"members outside the tree", outside, tight, ""},
    };
    for (const auto& c : cases) {
        testutil::TempDir tmp;
        const fs::path jar = tmp / "installer.jar";
        make_raw_zip(jar, c.entries);
        const fs::path libs = tmp / "inst" / "libraries";
        std::string err = error_text([&] { forge::extract_embedded_maven(jar, libs, c.limits); });
        // An empty expect means the unpack must succeed and write only the net/ tree.
        if (*c.expect == '\0') {
            EXPECT_EQ(err, testutil::kNoError) << c.name;
            EXPECT_EQ(read_file(libs / "net/example/lib/1.0/lib-1.0.jar"), std::string(100, 'x')) << c.name;
            EXPECT_EQ(dir_names(libs), std::vector<std::string>{"net"}) << c.name;
            continue;
        }
        // Each refusal starts with this text, naming the archive by its file name only.
        EXPECT_TRUE(err.starts_with("ZIP is too large to unpack: installer.jar unpacks ")) << c.name << ": " << err;
        EXPECT_NE(err.find(c.expect), std::string::npos) << c.name << ": " << err;
        // Refused before anything is written.
        EXPECT_FALSE(fs::exists(tmp / "inst")) << c.name;
    }
}
