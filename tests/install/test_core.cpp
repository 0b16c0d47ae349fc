/*
 * Tests how an install Spec is read from JSON and sorted by its loader word, how an App names an
 * instance's directory and its record files, how a ForgeSetup record is written byte for byte and
 * read back strictly, when an instance counts as ready, and how instance locks deal with the wrong
 * kind of entry in the locks tree. The Instances fixture gives each test a fresh App under a
 * temporary data root. Its helpers map a download URL to that URL's file in the content store, so
 * the readiness tests add or remove one store file, marker or record at a time and check the
 * answer after each step. The lock tests plant a wrong entry before taking a lock, then check that
 * only folders and regular files remain and that nothing outside the root changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app.hpp"
#include "base/digest.hpp"
#include "download/store.hpp"
#include "install/core.hpp"
#include "install/forge.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::error_text;
using testutil::read_file;
using testutil::write_file;

namespace {

// Fills Spec by aggregate order (game, loader, loader_version, name), so loader_version is always
// absent in specs made here.
Spec spec_of(std::string game, std::optional<std::string> loader = std::nullopt,
             std::optional<std::string> name = std::nullopt) {
    return Spec{std::move(game), std::move(loader), std::nullopt, std::move(name)};
}

}  // namespace

// ---- Spec ----

TEST(SpecReader, ObjectOrThreeToFourElements) {
    // A case either names the exact error text expected or gives the four fields the read should
    // yield; the defaults stand for absent fields, so a case lists only what it sets. The cases
    // show that a three-element array reads with its name absent, while two or five elements fail
    // with different messages, and that unknown object members are ignored but a null game is not.
    struct Case {
        const char* json;
        const char* error;  // nullptr: read
        const char* game = "";
        std::optional<std::string> loader = std::nullopt;
        std::optional<std::string> loader_version = std::nullopt;
        std::optional<std::string> name = std::nullopt;
    } cases[] = {
        {R"({"game":"1.20.1"})", nullptr, "1.20.1"},
        {R"({"game":"1.20.1","loader":"forge","loader_version":"47.2.0","name":"Pack","extra":[1]})", nullptr, "1.20.1",
         "forge", "47.2.0", "Pack"},
        {R"({"game":"1.20.1","loader":null,"loader_version":null,"name":null})", nullptr, "1.20.1"},
        {R"(["1.20.1","fabric",null])", nullptr, "1.20.1", "fabric"},
        {R"(["1.20.1",null,"0.15.0","Pack"])", nullptr, "1.20.1", std::nullopt, "0.15.0", "Pack"},
        {R"(["1.20.1",null,null,null])", nullptr, "1.20.1"},
        {R"(["1.20.1","fabric"])", "invalid length 2, expected struct Spec with 4 elements"},
        {R"(["1.20.1"])", "invalid length 1, expected struct Spec with 4 elements"},
        {R"([])", "invalid length 0, expected struct Spec with 4 elements"},
        {R"(["1.20.1",null,null,"Pack","x"])", "invalid length 5, expected fewer elements in array"},
        {R"("1.20.1")", "invalid type: string \"1.20.1\", expected struct Spec"},
        {R"(null)", "invalid type: null, expected struct Spec"},
        {R"({"name":"Pack"})", "missing field `game`"},
        {R"({"game":null})", "invalid type: null, expected a string"},
        {R"({"game":"1.20.1","loader":5})", "invalid type: integer `5`, expected a string"},
        {R"([null,null,null])", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Spec s;
        // error_text runs the read and gives back the error's text, or testutil::kNoError when
        // nothing failed.
        std::string err = error_text([&] { s = json::from_value<Spec>(json::parse(c.json)); });
        if (c.error) {
            EXPECT_EQ(err, c.error);
            continue;
        }
        // ASSERT rather than EXPECT, so a failed read stops before a default Spec's fields are
        // compared.
        ASSERT_EQ(err, testutil::kNoError);
        EXPECT_EQ(s.game, c.game);
        EXPECT_EQ(s.loader, c.loader);
        EXPECT_EQ(s.loader_version, c.loader_version);
        EXPECT_EQ(s.name, c.name);
    }
}

// Loader words are matched exactly and case-sensitively: "Forge", "NeoForge" and "OptiFine" give
// no kind and no OptiFine flag, and so do a missing loader and an empty string.
TEST(SpecLoader, ForgeKindsAndOptiFineByExactWord) {
    struct Case {
        std::optional<std::string> loader;
        std::optional<forge::Kind> kind;
        bool optifine;
    } cases[] = {
        {"forge", forge::Kind::Forge, false}, {"neoforge", forge::Kind::NeoForge, false},
        {"optifine", std::nullopt, true},     {"Forge", std::nullopt, false},
        {"NeoForge", std::nullopt, false},    {"OptiFine", std::nullopt, false},
        {"fabric", std::nullopt, false},      {"", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Spec s = spec_of("1.20.1", c.loader);
        EXPECT_EQ(s.forge_kind(), c.kind) << c.loader.value_or("(none)");
        EXPECT_EQ(s.is_optifine(), c.optifine) << c.loader.value_or("(none)");
    }
    // Round trip: the word kind_word gives for each kind must map back to that same kind through
    // forge_kind.
    for (auto kind : {forge::Kind::Forge, forge::Kind::NeoForge}) {
        EXPECT_EQ(spec_of("1", std::string(forge::kind_word(kind))).forge_kind(), kind);
    }
    EXPECT_EQ(forge::kind_word(forge::Kind::Forge), "forge");
    EXPECT_EQ(forge::kind_word(forge::Kind::NeoForge), "neoforge");
}

// ---- the instance directory ----

namespace {

class Instances : public ::testing::Test {
  protected:
    // Each test gets its own data root named "root" inside a fresh temporary folder, so no store
    // file, marker or lock carries over between tests.
    void SetUp() override { app = App::create(scratch.path() / "root", {}); }

    fs::path instances() const { return app->root / "instances"; }
    // path_for's result is dereferenced with no check, so tests pass only URLs the store gives a
    // path for.
    fs::path store_file(std::string_view url) const { return *app->fetcher.store.path_for(url); }
    // The bytes are placeholders; the readiness checks below only look at whether a file is there.
    void put_in_store(std::string_view url) const { write_file(store_file(url), "bytes"); }

    testutil::TempDir scratch;
    std::shared_ptr<App> app;
};

}  // namespace

// A name, when given, decides the directory; otherwise the game, with "-" and the loader appended.
// Trace of the last case: "1.20" plus "-" plus "/../x" with '/' turned into '-' gives
// "1.20--..-x". The "  Ümlaut & Co.  " case loses its Ü and outer spaces, turns " & " into "---"
// and drops the final dot. A result with nothing usable left ("...", "", "..") becomes "instance".
TEST_F(Instances, DirectoryNamesAndFilesOfSpecs) {
    struct Case {
        Spec spec;
        const char* dir;
    } cases[] = {
        {spec_of("1.20.1", std::nullopt, "My Pack 1.20"), "My-Pack-1.20"},
        {spec_of("1.20.1", std::nullopt, "  \u00dcmlaut & Co.  "), "mlaut---Co"},
        {spec_of("1.20.1", std::nullopt, "..."), "instance"},
        {spec_of("1.20.1", std::nullopt, ""), "instance"},
        {spec_of("1.20.1", std::nullopt, "A/B"), "A-B"},
        {spec_of("1.20.1", std::nullopt, "a b"), "a-b"},
        {spec_of("1.20.1", std::nullopt, "a-b"), "a-b"},
        {spec_of("1.20.1"), "1.20.1"},
        {spec_of("1.20.1", "fabric"), "1.20.1-fabric"},
        {spec_of("1.20.1", "Forge"), "1.20.1-Forge"},
        {spec_of("1.20.1", "made-up"), "1.20.1-made-up"},
        {spec_of(".."), "instance"},
        {spec_of("1.20", "/../x"), "1.20--..-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        fs::path dir = app->instance_dir(c.spec);
        EXPECT_EQ(dir, instances() / c.dir);
        // Both record files live directly inside the instance directory, whatever the spec.
        EXPECT_EQ(app->forge_setup_path(c.spec), dir / "forge-setup.json");
        EXPECT_EQ(app->optifine_version_path(c.spec), dir / "optifine-version.json");
    }
    // Only path arithmetic happened above; the instances folder must still not exist.
    EXPECT_FALSE(fs::exists(instances()));  // naming touches no file
}

// ---- ForgeSetup ----

TEST(ForgeSetupWriter, ExactBytes) {
    // Fields in record order: libraries folder, extra classpath entries, whether to include the
    // client jar, installer URL, build.
    install::ForgeSetup setup{"/data/instances/Pack/libraries",
                              {"/data/instances/Pack/libraries/a.jar", "/opt/b \"q\".jar"},
                              false,
                              "https://maven.minecraftforge.net/net/minecraftforge/forge/x/forge-x-installer.jar",
                              "47.2.0"};
    // Exact bytes: two-space indent, fixed member order, quotes inside paths escaped, and no
    // newline after the closing brace.
    EXPECT_EQ(
        install::forge_setup_text(setup),
        "{\n"
        "  \"libraries\": \"/data/instances/Pack/libraries\",\n"
        "  \"extra_classpath\": [\n"
        "    \"/data/instances/Pack/libraries/a.jar\",\n"
        "    \"/opt/b \\\"q\\\".jar\"\n"
        "  ],\n"
        "  \"include_client_jar\": false,\n"
        "  \"installer_url\": \"https://maven.minecraftforge.net/net/minecraftforge/forge/x/forge-x-installer.jar\",\n"
        "  \"build\": \"47.2.0\"\n"
        "}");
    // Whatever the writer produces, the reader must turn back into an equal record.
    EXPECT_EQ(install::read_forge_setup(install::forge_setup_text(setup)), setup);

    install::ForgeSetup empty{"libs", {}, true, "u", "b"};
    // An empty classpath is written as "[]" on the key's own line rather than as an opened and
    // closed block.
    EXPECT_EQ(install::forge_setup_text(empty),
              "{\n  \"libraries\": \"libs\",\n  \"extra_classpath\": [],\n  \"include_client_jar\": true,\n"
              "  \"installer_url\": \"u\",\n  \"build\": \"b\"\n}");

    install::ForgeSetup bad = empty;
    // A path holding a byte that is not valid UTF-8 cannot be written as JSON text, so the writer
    // fails with this message instead of producing a record.
    bad.extra_classpath.push_back(fs::path(std::string("/x/\xff.jar")));
    EXPECT_EQ(error_text([&] { install::forge_setup_text(bad); }), "path contains invalid UTF-8 characters");
}

TEST(ForgeSetupWriter, ReplacesTheFileAndNeverWritesThroughALink) {
    testutil::TempDir tmp;
    fs::path kept = tmp / "store-copy";
    write_file(kept, "verified bytes");
    fs::path file = tmp / "forge-setup.json";
    // The record file and the kept file now share one inode, as a store copy and an instance file
    // would.
    ASSERT_EQ(::link(kept.c_str(), file.c_str()), 0);

    install::ForgeSetup setup{"libs", {}, true, "u", "b"};
    install::write_forge_setup(file, setup);
    EXPECT_EQ(read_file(file), install::forge_setup_text(setup));
    // The kept copy still has its bytes, so the writer put a new file at the name instead of
    // writing into the shared inode.
    EXPECT_EQ(read_file(kept), "verified bytes");
    // Only the two names remain, so the writer left no temporary file behind.
    EXPECT_EQ(testutil::dir_names(tmp.path()), (std::vector<std::string>{"forge-setup.json", "store-copy"}));

    // A missing parent folder is not created; the error carries the path and the system's errno
    // text.
    fs::path nowhere = tmp / "missing" / "forge-setup.json";
    EXPECT_EQ(error_text([&] { install::write_forge_setup(nowhere, setup); }),
              "writing " + nowhere.string() + ": No such file or directory (os error 2)");
}

// The reader gives a record or nothing. It rejects a missing member, a wrong type (a string for
// the bool, a number in the list, a null path), a repeated key, text after the object, a NUL
// inside a path, and anything that is not one JSON object. Unknown members and surrounding
// whitespace are accepted.
TEST(ForgeSetupReader, StrictRecordOrNothing) {
    const std::string members =
        R"("libraries": "/l", "extra_classpath": ["/a"], "include_client_jar": true, "installer_url": "u")";
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {"{" + members + R"(, "build": "1"})", true},
        {"{" + members + R"(, "build": "1", "extra": {"x": [null]}})", true},
        {"  {" + members + R"(, "build": "1"} )" + "\n\t", true},
        {"{" + members + "}", false},  // four keys
        {R"({"libraries": "/l", "extra_classpath": [], "include_client_jar": "true", "installer_url": "u", "build": "1"})",
         false},
        {"{" + members + R"(, "build": "1", "build": "2"})", false},
        {"{" + members + R"(, "build": "1"} x)", false},
        {"{" + members + R"(, "build": "1"}{})", false},
        {R"({"libraries": "/l", "extra_classpath": [5], "include_client_jar": true, "installer_url": "u", "build": "1"})",
         false},
        {R"({"libraries": null, "extra_classpath": [], "include_client_jar": true, "installer_url": "u", "build": "1"})",
         false},
        {R"({"libraries": "/l\u0000x", "extra_classpath": [], "include_client_jar": true, "installer_url": "u", "build": "1"})",
         false},
        {"", false},
        {"[]", false},
        {"not json", false},
    };
    // Only presence is compared, so for every one of these inputs the reader must return an empty
    // result instead of throwing.
    for (const auto& c : cases) EXPECT_EQ(install::read_forge_setup(c.text).has_value(), c.reads) << c.text;

    auto read = install::read_forge_setup("{" + members + R"(, "build": "47.1.3"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (install::ForgeSetup{"/l", {"/a"}, true, "u", "47.1.3"}));
}

TEST_F(Instances, ForgeSetupOfAnInstance) {
    Spec spec = spec_of("1.20.1", "forge", "Pack");
    // No directory and no record file yet, so the instance has no record.
    EXPECT_FALSE(app->forge_setup(spec));  // no directory, no file

    // Creates a directory exactly at the record's path, so reading it must fail like a missing
    // file would.
    fs::create_directories(app->forge_setup_path(spec));  // a directory in its place
    EXPECT_FALSE(app->forge_setup(spec));
    // The directory is empty, so a plain remove clears the way for the write below.
    fs::remove(app->forge_setup_path(spec));

    install::ForgeSetup setup{app->instance_dir(spec) / "libraries", {}, true, "u", "47.2.0"};
    install::write_forge_setup(app->forge_setup_path(spec), setup);
    EXPECT_EQ(app->forge_setup(spec), setup);
}

// ---- readiness ----

namespace {

// Client URL; put_in_store and store_file turn it into its store path.
constexpr const char* kClient = "https://piston-data.mojang.com/v1/objects/c/client.jar";
constexpr const char* kLib = "https://libraries.minecraft.net/org/lib/lib/1.0/lib-1.0.jar";

// A version with every kind of library the check meets.
version::Version sample_version(bool with_client = true) {
    // With with_client false the downloads member is left out, so the version has no client
    // download at all.
    std::string client = with_client ? std::string(R"("downloads": {"client": {"url": ")") + kClient + R"("}},)" : "";
    // Library order matters, because first_missing_library reports the first one missing in list
    // order. The list holds a plain artifact, a Windows-only rule, natives only, an empty URL, a
    // name that is not a coordinate, and a library with only a repository URL.
    return version::Version::parse(R"({"id": "1.20.1", )" + client + R"(
      "libraries": [
        {"name": "org.lib:lib:1.0", "downloads": {"artifact": {"url": ")" +
                                   kLib + R"("}}},
        {"name": "org.win:only:1.0", "rules": [{"action": "allow", "os": {"name": "windows"}}],
         "downloads": {"artifact": {"url": "https://libraries.minecraft.net/org/win/only/1.0/only-1.0.jar"}}},
        {"name": "org.nat:natives:1.0", "natives": {"linux": "natives-linux"},
         "downloads": {"classifiers": {"natives-linux": {"url": "https://libraries.minecraft.net/n.jar"}}}},
        {"name": "org.empty:url:1.0", "downloads": {"artifact": {"url": ""}}},
        {"name": "not-a-coordinate"},
        {"name": "net.loader:core:2.0", "url": "https://maven.minecraftforge.net/"}
      ]})");
}

// The last library's file URL: its repository plus the path made from "net.loader:core:2.0", which
// is net/loader/core/2.0/core-2.0.jar.
constexpr const char* kLoaderLib = "https://maven.minecraftforge.net/net/loader/core/2.0/core-2.0.jar";

}  // namespace

TEST_F(Instances, ReadinessOfVanillaInstances) {
    Spec spec = spec_of("1.20.1", std::nullopt, "Pack");
    auto v = sample_version();
    // Ready needs the client, every needed library, the instance directory and the completion
    // marker; none is there yet.
    EXPECT_FALSE(app->instance_ready(spec, v));  // nothing there

    put_in_store(kClient);
    EXPECT_FALSE(app->instance_ready(spec, v));  // no instance directory
    fs::create_directories(app->instance_dir(spec));
    // The directory now exists and the client is stored, so the first listed library is the first
    // one missing.
    EXPECT_EQ(app->first_missing_library(spec, v), "org.lib:lib:1.0");
    EXPECT_FALSE(app->instance_ready(spec, v));

    put_in_store(kLib);
    // The next one missing is the library whose URL comes from its repository plus its coordinate.
    EXPECT_EQ(app->first_missing_library(spec, v), "net.loader:core:2.0");
    put_in_store(kLoaderLib);
    // The Windows-only, natives-only, empty-URL and name-only libraries are never missing.
    EXPECT_EQ(app->first_missing_library(spec, v), std::nullopt);
    // Every file is there, but no install has run to its end here (one cut short removed its marker).
    EXPECT_FALSE(app->instance_ready(spec, v));
    // Marker set and every file present, so the instance is ready; clearing the marker takes that
    // back.
    install::mark_install_complete(app->instance_dir(spec));
    EXPECT_TRUE(app->instance_ready(spec, v));
    install::clear_install_complete(app->instance_dir(spec));
    EXPECT_FALSE(app->instance_ready(spec, v));
    install::clear_install_complete(app->instance_dir(spec));  // an absent marker is no error
    install::mark_install_complete(app->instance_dir(spec));

    // Without a client download the store is not asked for one; a client the store does not carry
    // counts as missing.
    fs::remove(store_file(kClient));
    EXPECT_FALSE(app->instance_ready(spec, v));
    // The version without a client download is ready even though the client file is now gone from
    // the store.
    EXPECT_TRUE(app->instance_ready(spec, sample_version(false)));
    auto elsewhere = v;
    elsewhere.downloads.client->url = "https://example.invalid/client.jar";
    EXPECT_FALSE(app->instance_ready(spec, elsewhere));

    // A symbolic link to a file counts; a directory in a file's place does not.
    put_in_store(kClient);
    // The library's store entry becomes a link to a file outside the store; following the link
    // finds a regular file, so the instance counts as ready.
    fs::rename(store_file(kLib), scratch / "lib.jar");
    fs::create_symlink(scratch / "lib.jar", store_file(kLib));
    EXPECT_TRUE(app->instance_ready(spec, v));
    // A directory standing at the library's store path is not taken as the file.
    fs::remove(store_file(kLib));
    fs::create_directories(store_file(kLib));
    EXPECT_EQ(app->first_missing_library(spec, v), "org.lib:lib:1.0");
}

TEST_F(Instances, ReadinessOfLoaderInstances) {
    auto v = sample_version();
    put_in_store(kClient);
    // The client and the plain library are stored, so only the record, the loader library and the
    // empty-URL library decide below.
    put_in_store(kLib);  // the loader library is not in the store

    Spec forge = spec_of("1.20.1", "forge", "Forged");
    fs::create_directories(app->instance_dir(forge));
    // The marker is present, so any "not ready" below comes from the record or the libraries.
    install::mark_install_complete(app->instance_dir(forge));
    EXPECT_FALSE(app->instance_ready(forge, v));  // no record

    // A four-key record is no record.
    write_file(app->forge_setup_path(forge),
               R"({"libraries": "x", "extra_classpath": [], "include_client_jar": true, "installer_url": "u"})");
    // Same strictness as the reader: a record lacking its build is treated as no record.
    EXPECT_FALSE(app->instance_ready(forge, v));

    // A library found only under the record's libraries directory is present.
    fs::path libs = app->instance_dir(forge) / "libraries";
    // The library's path under the record's folder comes from its coordinate, group dots turned
    // into slashes.
    write_file(libs / "net/loader/core/2.0/core-2.0.jar", "jar");
    install::write_forge_setup(app->forge_setup_path(forge), {libs, {}, true, "u", "47.2.0"});
    // A library without a download (the loader's own jar, from its installer) is needed there too:
    // nothing would fetch it, and the game would start without it.
    EXPECT_EQ(app->first_missing_library(forge, v), "org.empty:url:1.0");
    EXPECT_FALSE(app->instance_ready(forge, v));
    // Path built from "org.empty:url:1.0" in the same way, so this is the one file still needed.
    write_file(libs / "org/empty/url/1.0/url-1.0.jar", "jar");
    EXPECT_EQ(app->first_missing_library(forge, v), std::nullopt);
    EXPECT_TRUE(app->instance_ready(forge, v));
    // The same directory, but no record to point at it: the store alone is asked.
    fs::remove(app->forge_setup_path(forge));
    // Without the record the loader library is looked up in the store only, where it was never
    // put.
    EXPECT_EQ(app->first_missing_library(forge, v), "net.loader:core:2.0");

    // NeoForge by its own word; "Forge" is no Forge-family word, so no record is needed.
    Spec neo = spec_of("1.20.1", "neoforge", "Forged");
    Spec capital = spec_of("1.20.1", "Forge", "Forged");
    put_in_store(kLoaderLib);
    EXPECT_FALSE(app->instance_ready(neo, v));
    EXPECT_TRUE(app->instance_ready(capital, v));

    // OptiFine needs its version file, a record or not.
    Spec optifine = spec_of("1.20.1", "optifine", "Fine");
    fs::create_directories(app->instance_dir(optifine));
    install::mark_install_complete(app->instance_dir(optifine));
    // Instance "Fine" has its marker and a record, but the record alone is not enough for
    // "optifine".
    install::write_forge_setup(app->forge_setup_path(optifine), {libs, {}, true, "u", "HD_U_I6"});
    EXPECT_FALSE(app->instance_ready(optifine, v));
    write_file(app->optifine_version_path(optifine), "{}");
    EXPECT_TRUE(app->instance_ready(optifine, v));
    // With its version file present, removing the record still leaves the OptiFine instance ready.
    fs::remove(app->forge_setup_path(optifine));
    EXPECT_TRUE(app->instance_ready(optifine, v));
}

// A wrong kind of entry in the locks tree, at a lock file or at a folder above one, is replaced by
// what belongs there, removed as itself: no link is followed, what a link leads to outside the data
// root stays as it was, and each lock keeps out what it must as before.
TEST(InstanceLocks, AWrongKindInTheLocksTreeIsReplaced) {
    using Make = std::function<void(const fs::path& at, const fs::path& outside)>;
    // A folder holding a file and a link out to the outside tree, so removing it must delete the
    // link itself without entering it.
    const Make folder = [](const fs::path& at, const fs::path& outside) {
        testutil::write_file(at / "inner" / "file", "junk");
        fs::create_directory_symlink(outside, at / "inner" / "out");
    };
    // A plain file, which is the wrong kind only where a folder belongs.
    const Make file = [](const fs::path& at, const fs::path&) { testutil::write_file(at, "junk"); };
    // The link kinds point into the outside tree; after each case, that tree is compared with a
    // copy taken before.
    const Make file_link = [](const fs::path& at, const fs::path& outside) {
        fs::create_symlink(outside / "file", at);
    };
    const Make dir_link = [](const fs::path& at, const fs::path& outside) {
        fs::create_directory_symlink(outside / "tree", at);
    };
    const Make dangling = [](const fs::path& at, const fs::path& outside) {
        fs::create_symlink(outside / "missing", at);
    };
    // A FIFO, which an open for reading or writing could block on.
    const Make fifo = [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
    // Every case sits under the data root at "at", where the lock code needs either a lock file or
    // a folder.
    struct Case {
        std::string at;  // below the data root
        const char* kind;
        Make make;
    };
    std::vector<Case> cases;
    // Lock-file places get each wrong kind except a plain file, since a plain file is the right
    // kind there.
    for (const char* at : {"locks/instances/Pack", "locks/running/Pack"}) {
        for (auto [kind, make] : {std::pair{"a folder", folder}, {"a link to a file outside", file_link},
                                  {"a link to a folder outside", dir_link}, {"a dangling link", dangling},
                                  {"a FIFO", fifo}}) {
            cases.push_back({at, kind, make});
        }
    }
    // Folder places get each wrong kind except a folder; the folder is built in its place before
    // the lock's parents are needed.
    for (const char* at : {"locks", "locks/instances", "locks/running"}) {
        for (auto [kind, make] : {std::pair{"a file", file}, {"a link to a folder outside", dir_link},
                                  {"a dangling link", dangling}, {"a FIFO", fifo}}) {
            cases.push_back({at, kind, make});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.kind, c.at));
        // Fresh folders for each case, so one case's repaired tree cannot hide the next case's
        // wrong entry.
        testutil::TempDir scratch, outside;
        testutil::write_file(outside / "file", "outside");
        testutil::write_file(outside / "tree" / "x", "x");
        // Snapshot of the outside tree, compared at the end to show that no link was followed into
        // it.
        const auto before = testutil::tree(outside.path());
        const fs::path root = scratch / "root";
        const fs::path dir = root / "instances" / "Pack";
        // Creates only the parent folders, so the maker can put its wrong entry at the exact
        // place.
        fs::create_directories((root / c.at).parent_path());
        c.make(root / c.at, outside.path());
        {
            // A zero wait: taking the lock must succeed at once after the wrong entry is replaced.
            install::InstanceLock lock(dir, 0ms);
            // The delete count starts at zero, rises by one with count_delete, and can be read by
            // instance directory without holding the lock.
            EXPECT_EQ(lock.deletes(), 0u);
            lock.count_delete();
            EXPECT_EQ(lock.deletes(), 1u);
            EXPECT_EQ(install::InstanceLock::deletes_of(dir), 1u);
            // With the first lock still held in this scope, a second one in the same process fails
            // at once with this message.
            EXPECT_EQ(testutil::error_text([&] { install::InstanceLock again(dir, 0ms); }),
                      "the instance Pack is being installed or deleted by another task of this launcher");
        }
        // GameLock::held reports true only while a GameLock for the directory is alive.
        EXPECT_FALSE(install::GameLock::held(dir));
        {
            install::GameLock game(dir);
            EXPECT_TRUE(install::GameLock::held(dir));
        }
        EXPECT_FALSE(install::GameLock::held(dir));
        // symlink_status does not follow links, so a link to a folder or file would fail these
        // checks; each place must now be a real folder or a real regular file.
        for (const char* each : {"locks", "locks/instances", "locks/running"}) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / each))) << each;
        }
        for (const char* each : {"locks/instances/Pack", "locks/running/Pack"}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / each))) << each;
        }
        EXPECT_EQ(testutil::tree(outside.path()), before);
    }
}

// Tasks that all find a wrong kind at the lock file at once each replace it or take the one that
// replaced it: one holds the lock at a time, however they interleave.
TEST(InstanceLocks, ThoseWhoFindAWrongKindTogetherStillHoldItOneAtATime) {
    // Several threads find the same wrong entry at the lock file at the same moment; at most one
    // may hold the lock at any time.
    testutil::TempDir scratch;
    const fs::path dir = scratch / "root" / "instances" / "Pack";
    const fs::path at = scratch / "root" / "locks" / "instances" / "Pack";
    fs::create_directories(at.parent_path());
    constexpr int kTasks = 4;
    // Forty rounds, alternating a FIFO (odd rounds) and a folder with a file in it (even rounds)
    // at the lock file's place.
    for (int round = 0; round < 40; ++round) {
        // Clears the lock file the previous round left, so each round starts from a wrong entry.
        fs::remove_all(at);
        if (round % 2) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        } else {
            testutil::write_file(at / "inner", "junk");
        }
        std::atomic<int> ready = 0, inside = 0, overlaps = 0;
        std::vector<std::string> errors(kTasks);
        std::vector<std::thread> tasks;
        for (int t = 0; t < kTasks; ++t) {
            tasks.emplace_back([&, t] {
                // A spin barrier: no thread tries the lock until all four have started, so their
                // attempts overlap as much as possible.
                ++ready;
                while (ready < kTasks) std::this_thread::yield();
                errors[t] = testutil::error_text([&] {
                    // A long wait, so a task that finds the lock taken queues for it instead of
                    // failing.
                    install::InstanceLock lock(dir, 120s);
                    // inside counts holders; a value other than 1 right after the increment means
                    // two tasks held the lock together.
                    if (++inside != 1) ++overlaps;
                    // Yields while holding the lock, to widen the window in which an overlap would
                    // show.
                    std::this_thread::yield();
                    --inside;
                });
            });
        }
        for (auto& t : tasks) t.join();
        EXPECT_EQ(overlaps, 0) << "round " << round;
        for (const auto& e : errors) EXPECT_EQ(e, testutil::kNoError) << "round " << round;
        // However the tasks interleaved, a regular file is left at the lock's place.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    }
}

// A regular file stands where the data root should be, so creating the App fails; the error is
// "creating" with the root path and the system's errno text, with no other context added.
TEST(AppNew, DatabaseFailureComesBackUnchanged) {
    testutil::TempDir tmp;
    write_file(tmp / "root", "a file where the data root should be");
    fs::path root = tmp / "root";
    EXPECT_EQ(error_text([&] { App::create(root, {}); }),
              "creating " + root.string() + ": Not a directory (os error 20)");
}
