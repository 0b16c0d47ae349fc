/*
 * Tests the Forge installer's processor support from data values to finished runs. resolve_data or
 * resolve_data_unpacking_nothing turns the profile's data into a DataMap for one side, and
 * add_install_data adds ROOT and SIDE. plan_processor uses that map to expand a processor's jar,
 * classpath, arguments and outputs into an Invocation. run_processor runs that Invocation on a
 * Java runtime in a working directory, and verify_outputs checks the files it declared. Other
 * groups cover placing libraries from the download store, reading a jar's Main-Class, and the
 * fixture that builds real processor jars with a JDK 17 at a fixed path.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "download/store.hpp"
#include "install/forge_archive.hpp"
#include "install/forge_processors.hpp"
#include "java_fixtures.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using forge::DataMap;
using testutil::dir_names;
using testutil::error_of;
using testutil::error_text;
using testutil::make_zip;
using testutil::read_file;
using testutil::write_file;

namespace {

// Library root for the tests that touch no files; a whole argument in brackets becomes a Maven
// path under it, so [a:b:1@zip] becomes /i/libraries/a/b/1/b-1.zip.
const fs::path kLibs = "/i/libraries";

// Wraps the given JSON object text as the profile's "data" field, unescaped, next to fixed
// version, minecraft and json values, so each test states only the data it needs.
forge::InstallProfile profile_with_data(const std::string& data) {
    return json::from_text<forge::InstallProfile>(R"({"version": "v", "minecraft": "m", "json": "j", "data": )" + data +
                                                  "}");
}

using testutil::inode;

}  // namespace

// ---- data values and argument templates ----

TEST(ForgeData, ExpandArg) {
    // "a{b" shows that a placeholder name runs to the first closing brace even if it holds an
    // opening one; V holds text shaped like a placeholder, to show a value is inserted once and
    // not scanned again.
    const DataMap data{{"ROOT", "/i"}, {"a{b", "AB"}, {"V", "{ROOT}"}};
    // When fails is set, out holds the exact error text instead of the expansion.
    struct Case {
        std::string tmpl;
        std::string out;  // or the error text
        bool fails = false;
    } cases[] = {
        {"{ROOT}/x", "/i/x"},
        {"{ROOT}{ROOT}", "/i/i"},
        {"a{b", "a{b"},
        {"x}", "x}"},
        {"x}{ROOT}{", "x}/i{"},
        {"{a{b}", "AB"},
        {"{V}", "{ROOT}"},  // a value is not scanned again
        {"--x=[a:b:c]", "--x=[a:b:c]"},
        {"[net.minecraft:client:1.20.1:srg]", "/i/libraries/net/minecraft/client/1.20.1/client-1.20.1-srg.jar"},
        {"[a:b:1@zip]", "/i/libraries/a/b/1/b-1.zip"},
        {"[{ROOT}]", "bad inline coordinate {ROOT}", true},  // braces are not looked at
        {"", ""},
        {"[a:b]", "bad inline coordinate a:b", true},
        {std::string("[a:b\0c]", 7), "bad inline coordinate a:b\\0c", true},
        {"{}", "unresolved placeholder {} in processor argument \"{}\"", true},
        {"--out {MISSING} \"q\" \\ \t",
         "unresolved placeholder {MISSING} in processor argument \"--out {MISSING} \\\"q\\\" \\\\ \\t\"", true},
    };
    // Stray or unclosed braces pass through as text, and brackets count as a coordinate only when
    // they span the whole argument, so "--x=[a:b:c]" stays as it is.
    for (const auto& c : cases) {
        if (c.fails) {
            // Error texts show a NUL as \0 and escape quotes, backslashes and tabs, so the whole
            // template stays readable on one line.
            EXPECT_EQ(error_text([&] { forge::expand_arg(c.tmpl, data, kLibs); }), c.out) << c.tmpl;
        } else {
            EXPECT_EQ(forge::expand_arg(c.tmpl, data, kLibs), c.out) << c.tmpl;
        }
    }
    // An empty key resolves when the map has one; an empty map resolves nothing.
    EXPECT_EQ(forge::expand_arg("<{}>", DataMap{{"", "E"}}, kLibs), "<E>");
    // With no ROOT in the map the placeholder cannot resolve, so even a template with no other
    // text fails.
    EXPECT_NE(error_text([&] { forge::expand_arg("{ROOT}", DataMap{}, kLibs); }), testutil::kNoError);
}

// resolve_data picks each key's value for one side: text in single quotes on both ends loses the
// quotes, "''" becomes empty, a lone or one-sided quote stays literal, a whole bracketed
// coordinate becomes a library path, and a value starting with "/" names an installer member that
// is extracted.
TEST(ForgeData, ResolveDataForEachSide) {
    testutil::TempDir tmp;
    // Holds two members under data/, one per side, so each side's extraction can be told apart by
    // content.
    fs::path installer = tmp / "installer.jar";
    make_zip(installer, {{"data/client.lzma", "client patch"}, {"data/server.lzma", "server patch"}});
    // Extracted members go here, named from the member path with its leading slash dropped and the
    // next slash replaced by an underscore: /data/client.lzma becomes data_client.lzma.
    fs::path scratch = tmp / "scratch";
    auto p = profile_with_data(R"({
        "EMPTY": {"client": "''"}, "SPACES": {"client": "  "}, "OPEN": {"client": "'abc"},
        "LIT": {"client": "'/data/x'"}, "HALF": {"client": "[x"}, "LIB": {"client": "[a.b:c:1]", "server": "s"},
        "PATCH": {"client": "/data/client.lzma", "server": "/data/server.lzma"},
        "NONE": {"client": "", "server": "only server"}, "PLAIN": {"client": "x}y"}, "Q": {"client": "'"}
    })");
    // NONE has an empty client value, so the client map leaves it out; "[x" lacks its closing
    // bracket and stays literal.
    DataMap client = forge::resolve_data(p, "client", kLibs, installer, scratch);
    EXPECT_EQ(client, (DataMap{{"EMPTY", ""},
                               {"SPACES", "  "},
                               {"OPEN", "'abc"},
                               {"LIT", "/data/x"},
                               {"HALF", "[x"},
                               {"LIB", "/i/libraries/a/b/c/1/c-1.jar"},
                               {"PATCH", (scratch / "data_client.lzma").string()},
                               {"PLAIN", "x}y"},
                               {"Q", "'"}}));
    // The extracted file holds the member's bytes.
    EXPECT_EQ(read_file(scratch / "data_client.lzma"), "client patch");
    // '/data/x' is a quoted literal, so it is kept as text and never looked up in the installer.
    EXPECT_FALSE(fs::exists(scratch / "data_x"));  // the quoted one is not extracted
    // The left-out key then fails a template that names it.
    EXPECT_NE(error_text([&] { forge::expand_arg("{NONE}", client, kLibs); }), testutil::kNoError);

    // The same profile read for the server side; keys with no server entry, such as EMPTY, are
    // absent.
    DataMap server = forge::resolve_data(p, "server", kLibs, installer, scratch);
    EXPECT_EQ(server.at("NONE"), "only server");
    // The server value of LIB is plain text, so it is kept as is and is not turned into a path.
    EXPECT_EQ(server.at("LIB"), "s");
    EXPECT_EQ(server.at("PATCH"), (scratch / "data_server.lzma").string());
    EXPECT_FALSE(server.count("EMPTY"));

    // A bracketed value that is not a full coordinate fails, and the error names the data key.
    EXPECT_EQ(error_text([&] {
                  forge::resolve_data(profile_with_data(R"({"K": {"client": "[a:b]"}})"), "client", kLibs, installer,
                                      scratch);
              }),
              "bad coordinate in data.K: a:b");
    // A member missing from the installer fails; the outermost message of the error chain names
    // the member.
    EXPECT_EQ(error_of([&] {
                  forge::resolve_data(profile_with_data(R"({"K": {"client": "/data/absent"}})"), "client", kLibs,
                                      installer, scratch);
              }).outermost(),
              "installer has no data/absent");
}

// client_processors keeps a processor with no sides, null sides, or a sides list holding exactly
// "client"; an empty list excludes it, and so does "Client", because the match is case-sensitive.
TEST(ForgeData, ClientProcessorsAndExtraClasspath) {
    auto p = json::from_text<forge::InstallProfile>(R"({"version": "v", "minecraft": "m", "json": "j", "processors": [
        {"jar": "a:none:1"}, {"jar": "a:server:1", "sides": ["server"]}, {"jar": "a:empty:1", "sides": []},
        {"jar": "a:both:1", "sides": ["server", "client"]}, {"jar": "a:upper:1", "sides": ["Client"]},
        {"jar": "a:null:1", "sides": null}]})");
    std::vector<std::string> jars;
    for (const auto& proc : forge::client_processors(p)) jars.push_back(proc.jar);
    EXPECT_EQ(jars, (std::vector<std::string>{"a:none:1", "a:both:1", "a:null:1"}));

    testutil::TempDir tmp;
    write_file(tmp / "extra.jar", "x");
    fs::create_directories(tmp / "dir");
    // classpath_additions reads only the MC_EXTRA key, and only when it names an existing regular
    // file; a directory, a missing path or any other key adds nothing.
    EXPECT_EQ(forge::classpath_additions({{"MC_EXTRA", (tmp / "extra.jar").string()}}),
              std::vector<fs::path>{tmp / "extra.jar"});
    EXPECT_TRUE(forge::classpath_additions({{"MC_EXTRA", (tmp / "dir").string()}}).empty());
    EXPECT_TRUE(forge::classpath_additions({{"MC_EXTRA", (tmp / "absent").string()}}).empty());
    EXPECT_TRUE(forge::classpath_additions({{"OTHER", (tmp / "extra.jar").string()}}).empty());
}

// What the readiness check needs of the processors, read without running or unpacking anything:
// each declared output in the libraries folder, and each file the client-side processors' arguments
// name there by coordinate, inline or through a data value; nothing outside the folder, nothing an
// argument names by a plain path, nothing of a server-side processor.
TEST(ForgeData, TheFilesTheProcessorsWriteInTheLibrariesFolder) {
    // Tests every way a file could be named: inline and data coordinates, a declared output inside
    // and outside the libraries folder, an installer member, a quoted text, a plain path, the bare
    // folder, an unknown placeholder and a server-only processor.
    auto p = json::from_text<forge::InstallProfile>(R"({"version": "v", "minecraft": "m", "json": "j",
        "data": {"PATCHED": {"client": "[a:b:1:client]"}, "MEMBER": {"client": "/data/x.lzma"},
                 "TEXT": {"client": "'t'"}, "SERVER": {"client": "'x'", "server": "[s:s:1]"}},
        "processors": [
          {"jar": "p:p:1", "args": ["{PATCHED}", "[c:d:2:srg]", "{ROOT}/out.txt", "{MEMBER}", "--flag", "{TEXT}",
                                    "{ROOT}/libraries/plain/file.bin", "{ROOT}/libraries/", "[c:d:2:srg]", "{GONE}"],
           "outputs": {"{ROOT}/libraries/declared/out.jar": "", "{ROOT}/elsewhere.jar": "",
                       "[a:b:1:client]": "'h'"}},
          {"jar": "p:p:1", "sides": ["server"], "args": ["[s:s:2]", "{SERVER}"]}]})");
    testutil::TempDir tmp;
    const fs::path root = tmp / "i";
    const fs::path libs = root / "libraries";
    // This variant does not open the installer, so the member value MEMBER is left out rather than
    // extracted.
    DataMap data = forge::resolve_data_unpacking_nothing(p, "client", libs);
    EXPECT_EQ(data.count("MEMBER"), 0u);
    // Adds the install-time values, here ROOT and SIDE, that the argument templates need.
    forge::add_install_data(data, root, tmp / "client.jar", tmp / "installer.jar");
    EXPECT_EQ(data.at("ROOT"), root.string());
    EXPECT_EQ(data.at("SIDE"), "client");
    // Each file appears once, although a:b:1:client is both a data value and an output and
    // c:d:2:srg appears twice; {GONE} and the plain library path add nothing and raise no error.
    EXPECT_EQ(forge::processor_files(p, data, libs),
              (std::vector<forge::LibraryFile>{{"a:b:1:client", libs / "a/b/1/b-1-client.jar"},
                                               {"declared/out.jar", libs / "declared/out.jar"},
                                               {"c:d:2:srg", libs / "c/d/2/d-2-srg.jar"}}));
    // The temp folder stays empty, which shows that neither the root nor the scratch space was
    // created.
    EXPECT_TRUE(dir_names(tmp.path()).empty());  // nothing unpacked
}

// Manifest parsing: a continuation line starts with one space and joins the line above, after any
// CR is dropped, and values are trimmed. The attribute name is case-sensitive, and an empty value
// still counts as declared.
TEST(ForgeData, MainClassOfManifests) {
    testutil::TempDir tmp;
    struct Case {
        std::string name;
        std::string manifest;
        std::string main;  // or the error, with {} for the jar's path
        bool fails = false;
    } cases[] = {
        {"plain", "Manifest-Version: 1.0\r\nMain-Class: net.example.Main\r\n", "net.example.Main"},
        {"continued", "Manifest-Version: 1.0\nMain-Class: net.example.installer.Very\n LongName\n",
         "net.example.installer.VeryLongName"},
        {"continued over CR LF", "Main-Class: a.B\r\n C\r\n", "a.BC"},
        {"trimmed", "Main-Class:   x.Y  \n", "x.Y"},
        {"empty value", "Main-Class:\n", ""},
        {"lower case name", "main-class: x.Y\n", "{} declares no Main-Class", true},
        {"none", "Manifest-Version: 1.0\n", "{} declares no Main-Class", true},
    };
    for (const auto& c : cases) {
        fs::path jar = tmp / (c.name + ".jar");
        make_zip(jar, {{"META-INF/MANIFEST.MF", c.manifest}});
        // Error cases keep a {} in the expected text, and fmt replaces it with the jar's path.
        if (c.fails)
            EXPECT_EQ(error_text([&] { forge::main_class_of(jar); }), fmt::format(fmt::runtime(c.main), jar.string()))
                << c.name;
        else
            EXPECT_EQ(forge::main_class_of(jar), c.main) << c.name;
    }
    // Zip entry names are case-sensitive, so a lower-case manifest path counts as no manifest at
    // all.
    fs::path bare = tmp / "bare.jar";
    make_zip(bare, {{"meta-inf/manifest.mf", "Main-Class: x\n"}});
    auto e = error_of([&] { forge::main_class_of(bare); });
    EXPECT_EQ(e.outermost(), bare.string() + " has no manifest");
    // The error chain has two messages: the missing manifest, and the failure underneath it.
    EXPECT_EQ(e.chain().size(), 2u);
    // A jar that does not exist fails while opening, before any manifest lookup.
    EXPECT_EQ(error_of([&] { forge::main_class_of(tmp / "absent.jar"); }).outermost(),
              "opening " + (tmp / "absent.jar").string());
}

// A manifest is a few kB: one that inflates past the limit is refused before it is read, whatever
// Main-Class it declares first.
TEST(ForgeData, MainClassOfLargeManifests) {
    // Limit passed in the first two cases; at exactly this size the manifest is still read, so the
    // bound is inclusive.
    testutil::TempDir tmp;
    const uint64_t limit = 64 * 1024;
    // "Main-Class: x.Y" first, padded with one long attribute to `size` bytes (it deflates to little).
    auto manifest = [](size_t size) {
        std::string m = "Main-Class: x.Y\nX-Pad: ";
        m.append(size - m.size() - 1, 'a');
        return m + "\n";
    };
    struct Case {
        std::string name;
        size_t size;
        // The third case uses the default limit, forge::kMaxManifest.
        std::optional<uint64_t> limit;  // none: the default
        std::string error;              // empty: read
    } cases[] = {
        {"at the limit", limit, limit, ""},
        {"one byte over", limit + 1, limit, "META-INF/MANIFEST.MF is larger than the limit of 65536 bytes"},
        {"a bomb", 16 << 20, std::nullopt,
         fmt::format("META-INF/MANIFEST.MF is larger than the limit of {} bytes", forge::kMaxManifest)},
    };
    std::vector<std::pair<fs::path, testutil::ZipEntries>> jars;
    for (const auto& c : cases) jars.push_back({tmp / (c.name + ".jar"), {{"META-INF/MANIFEST.MF", manifest(c.size)}}});
    // Builds all three jars in one call.
    testutil::make_zips(jars);
    for (const auto& c : cases) {
        fs::path jar = tmp / (c.name + ".jar");
        // Even the 16 MiB bomb compresses to under 1 MiB, so the refusal must come from the
        // inflated size, not the size of the jar file.
        EXPECT_LT(fs::file_size(jar), uint64_t(1) << 20) << c.name;
        auto run = [&] { return c.limit ? forge::main_class_of(jar, *c.limit) : forge::main_class_of(jar); };
        if (c.error.empty()) {
            EXPECT_EQ(run(), "x.Y") << c.name;
            continue;
        }
        auto e = error_of([&] { run(); });
        // The chain pairs the outer "reading <jar>" with the size error; the Main-Class at the
        // front of the manifest is never returned.
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"reading " + jar.string(), c.error})) << c.name;
    }
}

// Planning errors: a processor jar needs group, artifact and version, a NUL in it is shown as \0,
// and each classpath entry must be a coordinate.
TEST(ForgeData, PlanFailures) {
    testutil::TempDir tmp;
    fs::path libs = tmp / "libraries";
    // Puts the processor jar at the Maven path of a:p:1, so planning can read its Main-Class.
    make_zip(libs / "a/p/1/p-1.jar", {{"META-INF/MANIFEST.MF", "Main-Class: P\n"}});
    auto proc = [](const std::string& json) { return json::from_text<forge::Processor>(json); };
    EXPECT_EQ(error_text([&] { forge::plan_processor(proc(R"({"jar": "a:p"})"), {}, libs); }), "bad processor jar a:p");
    EXPECT_EQ(error_text([&] { forge::plan_processor(proc(R"({"jar": "a:p\u0000x"})"), {}, libs); }),
              "bad processor jar a:p\\0x");
    EXPECT_EQ(error_text([&] { forge::plan_processor(proc(R"({"jar": "a:p:1", "classpath": ["x"]})"), {}, libs); }),
              "bad classpath coordinate x");
    // A successful plan: the classpath lists the processor jar first and then its classpath
    // entries. Arguments and output keys are expanded, and output values keep their quotes after
    // placeholder expansion, so '{H}' becomes 'h'.
    auto inv =
        forge::plan_processor(proc(R"({"jar": "a:p:1", "classpath": ["a:q:2"], "args": ["--in", "{IN}", "[a:q:2]"],
                 "outputs": {"{ROOT}/o": "'{H}'", "[a:q:2]": ""}})"),
                              {{"IN", "in.txt"}, {"ROOT", "/r"}, {"H", "h"}}, libs);
    EXPECT_EQ(inv.main_class, "P");
    EXPECT_EQ(inv.classpath, (std::vector<fs::path>{libs / "a/p/1/p-1.jar", libs / "a/q/2/q-2.jar"}));
    EXPECT_EQ(inv.args, (std::vector<std::string>{"--in", "in.txt", (libs / "a/q/2/q-2.jar").string()}));
    EXPECT_EQ(inv.outputs,
              (std::map<std::string, std::string>{{"/r/o", "'h'"}, {(libs / "a/q/2/q-2.jar").string(), ""}}));
}

// output_tail keeps the last six lines, newest first, joined by " | ". A trailing newline adds no
// empty line, CR is stripped, and an invalid byte becomes U+FFFD.
TEST(ForgeData, OutputTailsAndExitWords) {
    EXPECT_EQ(forge::output_tail(""), "");
    EXPECT_EQ(forge::output_tail("a\nb\r\nc"), "c | b | a");
    EXPECT_EQ(forge::output_tail("1\n2\n3\n4\n5\n6\n7\n8\n"), "8 | 7 | 6 | 5 | 4 | 3");
    EXPECT_EQ(forge::output_tail("bad \xff\n"), "bad \xEF\xBF\xBD");
    // exit_words decodes a raw wait status: 3 << 8 is a normal exit with status 3. A bare signal
    // number is a death by signal, and the timed-out flag adds the limit in seconds.
    EXPECT_EQ(forge::exit_words(3 << 8, false, 1s), "exit status: 3");
    EXPECT_EQ(forge::exit_words(SIGTERM, false, 1s), "signal: 15 (SIGTERM)");
    EXPECT_EQ(forge::exit_words(SIGKILL, true, 600s), "signal: 9 (SIGKILL) after the 600 s time limit");
}

// ---- verifying outputs and placing libraries ----

TEST(ForgeOutputs, HashesComparedIgnoringCase) {
    testutil::TempDir tmp;
    fs::path out = tmp / "out.bin";
    write_file(out, "made");
    std::string sha = digest::sha1_hex("made");
    std::string upper = sha;
    for (auto& ch : upper) ch = char(toupper(ch));
    std::string wrong(40, '0');
    // Builds an Invocation that holds only the given outputs map of path to expected hash.
    auto inv = [&](std::map<std::string, std::string> outputs) {
        forge::Invocation i;
        i.outputs = std::move(outputs);
        return i;
    };
    struct Case {
        std::string expected;
        size_t compared;
    } passing[] = {{sha, 1}, {upper, 1}, {"'" + sha + "'", 1}, {"''" + sha + "'", 1}, {"", 0}, {"'short'", 0}};
    for (const auto& c : passing)
        EXPECT_EQ(forge::verify_outputs(inv({{out.string(), c.expected}})), c.compared) << c.expected;
    // A mismatch names the file with the expected and the actual hash.
    EXPECT_EQ(error_text([&] {
                  forge::verify_outputs(inv({{out.string(), "'" + wrong + "'"}}));
              }),
              out.string() + ": expected " + wrong + ", got " + sha);
    // The file is not deleted after a mismatch.
    EXPECT_EQ(read_file(out), "made");  // left in place
    EXPECT_EQ(error_text([&] {
                  forge::verify_outputs(inv({{(tmp / "absent").string(), ""}}));
              }),
              "processor did not produce " + (tmp / "absent").string());
    // A directory at an output path counts as not produced.
    fs::create_directories(tmp / "dir");
    EXPECT_EQ(error_text([&] {
                  forge::verify_outputs(inv({{(tmp / "dir").string(), ""}}));
              }),
              "processor did not produce " + (tmp / "dir").string());
}

namespace {

// Builds a library with only a name and an artifact URL; the URL decides where the store keeps it.
version::Library stored_library(const std::string& name, const std::string& url) {
    return json::from_text<version::Library>(R"({"name": ")" + name + R"(", "downloads": {"artifact": {"url": ")" +
                                             url + R"("}}})");
}

// Repository base URL whose files the store has paths for.
const std::string kRepo = "https://libraries.minecraft.net/";

}  // namespace

// Links libraries from the store into the libraries folder. Entries missing from the store,
// entries the store has no place for, and names that are not coordinates are skipped without
// error.
TEST(ForgeLibraries, PlacedFromTheStore) {
    testutil::TempDir tmp;
    store::Store store{tmp / "store"};
    fs::path libs = tmp / "inst" / "libraries";
    write_file(*store.path_for(kRepo + "a/b/1/b-1.jar"), "b from store");
    write_file(*store.path_for(kRepo + "a/kept/1/kept-1.jar"), "kept from store");
    write_file(libs / "a/kept/1/kept-1.jar", "already here");
    std::vector<version::Library> list{
        stored_library("a:b:1", kRepo + "a/b/1/b-1.jar"),
        stored_library("a:kept:1", kRepo + "a/kept/1/kept-1.jar"),
        stored_library("a:gone:1", kRepo + "a/gone/1/gone-1.jar"),         // not in the store
        stored_library("a:off:1", "https://elsewhere.invalid/off-1.jar"),  // no store place
        stored_library("not-a-coordinate", kRepo + "a/b/1/b-1.jar"),       // no Maven path
    };
    // The second call returns the same pair as the first, although it links nothing new.
    EXPECT_EQ(forge::materialise_libraries(list, store, libs), (std::pair<size_t, size_t>{2, 1}));
    // Same inode as the store's file: the library is a hard link, not a copy.
    EXPECT_EQ(inode(libs / "a/b/1/b-1.jar"), inode(*store.path_for(kRepo + "a/b/1/b-1.jar")));
    // A file already in the folder is kept, not replaced by the store's copy.
    EXPECT_EQ(read_file(libs / "a/kept/1/kept-1.jar"), "already here");
    // A library missing from the store leaves no directories behind.
    EXPECT_FALSE(fs::exists(libs / "a/gone"));
    // Placing again counts what is there.
    EXPECT_EQ(forge::materialise_libraries(list, store, libs), (std::pair<size_t, size_t>{2, 1}));
}

// When the libraries folder is on another file system a hard link is impossible, so the file must
// be copied.
TEST(ForgeLibraries, CopiedAcrossFileSystems) {
    // mkdtemp fills in the Xs in place, so the array then names the created directory.
    char shm_template[] = "/dev/shm/nuvra-forge-XXXXXX";
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(shm_template)) GTEST_SKIP() << "no /dev/shm";
    fs::path shm = shm_template;
    testutil::TempDir tmp;
    store::Store store{tmp / "store"};
    write_file(*store.path_for(kRepo + "a/b/1/b-1.jar"), "b from store");
    fs::path libs = shm / "libraries";
    // Skips when the temp folder and /dev/shm share a device, since then linking would succeed and
    // no copy is needed.
    if (inode(tmp.path()).dev == inode(shm).dev) {
        fs::remove_all(shm);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    // The file is read before /dev/shm is cleaned up, and the checks follow.
    auto counts = forge::materialise_libraries({stored_library("a:b:1", kRepo + "a/b/1/b-1.jar")}, store, libs);
    std::string copied = read_file(libs / "a/b/1/b-1.jar");
    fs::remove_all(shm);
    EXPECT_EQ(counts, (std::pair<size_t, size_t>{1, 0}));
    EXPECT_EQ(copied, "b from store");
}

// ---- processors on Debian's OpenJDK 17 ----

namespace {

// Directory holding the JDK's javac and jar tools, used to build the fixture jars.
const fs::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin";

// A processor program made with javac and jar: prints ten lines on each stream, then writes its
// second argument (prefixed by a helper class from the classpath) to the file named first, exits
// with the status given, or notes its pid in a file and sleeps.
class ForgeProcessorRun : public ::testing::Test {
  protected:
    testutil::TempDir tmp;
    // Install root passed as ROOT and used as the processors' working directory.
    fs::path inst = tmp / "inst";
    fs::path libs = inst / "libraries";

    // Compiles Helper into test:lib:1 and Proc against it into test:proc:1, both at their Maven
    // paths. Proc's jar is built with "cfe" so its manifest names Proc as Main-Class, which
    // plan_processor reads.
    void SetUp() override {
        fs::path src = tmp / "src";
        write_file(src / "Helper.java",
                   "public class Helper { public static String prefix() { return \"made:\"; } }\n");
        write_file(src / "Proc.java", R"(import java.nio.file.*;
public class Proc {
    public static void main(String[] a) throws Exception {
        for (int i = 1; i <= 10; i++) { System.out.println("out " + i); System.err.println("err " + i); }
        switch (a[0]) {
            case "write": Files.writeString(Path.of(a[1]), Helper.prefix() + a[2]); break;
            case "exit": System.exit(Integer.parseInt(a[1]));
            case "sleep":
                Files.writeString(Path.of(a[1]), Long.toString(ProcessHandle.current().pid()));
                Thread.sleep(600000);
                break;
        }
    }
}
)");
        fs::path helper = libs / "test/lib/1/lib-1.jar";
        fs::path proc = libs / "test/proc/1/proc-1.jar";
        fs::create_directories(helper.parent_path());
        fs::create_directories(proc.parent_path());
        run({kJdk / "javac", "-d", (tmp / "h").string(), (src / "Helper.java").string()});
        run({kJdk / "jar", "cf", helper.string(), "-C", (tmp / "h").string(), "."});
        run({kJdk / "javac", "-cp", helper.string(), "-d", (tmp / "p").string(), (src / "Proc.java").string()});
        run({kJdk / "jar", "cfe", proc.string(), "Proc", "-C", (tmp / "p").string(), "."});
    }

    // Runs one build tool and fails the test with its stderr if it exits non-zero.
    static void run(const std::vector<fs::path>& argv) {
        std::vector<std::string> args(argv.begin(), argv.end());
        auto r = testutil::run(args);
        ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }

    // Plans test:proc:1 with test:lib:1 on its classpath, the given arguments, and an optional
    // single output with its expected hash. The data holds only ROOT and SIDE.
    forge::Invocation plan(const std::vector<std::string>& args, const std::string& out = "",
                           const std::string& hash = "") {
        std::string json =
            R"({"jar": "test:proc:1", "classpath": ["test:lib:1"], "args": )" + json::dump(json::Value(args));
        if (!out.empty()) json += R"(, "outputs": {")" + out + R"(": ")" + hash + "\"}";
        return forge::plan_processor(json::from_text<forge::Processor>(json + "}"),
                                     {{"ROOT", inst.string()}, {"SIDE", "client"}}, libs);
    }
};

}  // namespace

TEST_F(ForgeProcessorRun, WritesItsOutputWhichIsChecked) {
    // The expected content carries Helper's "made:" prefix, which shows the classpath entry was
    // loaded.
    std::string sha = digest::sha1_hex("made:patched");
    std::string upper = sha;
    for (auto& ch : upper) ch = char(toupper(ch));
    // The hash is upper-case and quoted, which verify_outputs accepts.
    auto inv = plan({"write", "{ROOT}/client-srg.jar", "patched"}, "{ROOT}/client-srg.jar", "'" + upper + "'");
    EXPECT_EQ(inv.main_class, "Proc");
    forge::run_processor(javafix::kSystemJdk17, inv, inst);
    EXPECT_EQ(read_file(inst / "client-srg.jar"), "made:patched");
    EXPECT_EQ(forge::verify_outputs(inv), 1u);

    // A relative path is the working directory's.
    auto rel = plan({"write", "relative.txt", "x"}, "{ROOT}/relative.txt", sha);
    forge::run_processor(javafix::kSystemJdk17, rel, inst);
    EXPECT_EQ(read_file(inst / "relative.txt"), "made:x");
    EXPECT_EQ(error_text([&] { forge::verify_outputs(rel); }),
              (inst / "relative.txt").string() + ": expected " + sha + ", got " + digest::sha1_hex("made:x"));

    // A processor that writes nothing fails the check.
    auto none = plan({"exit", "0"}, "{ROOT}/never.jar", "");
    forge::run_processor(javafix::kSystemJdk17, none, inst);
    EXPECT_EQ(error_text([&] { forge::verify_outputs(none); }),
              "processor did not produce " + (inst / "never.jar").string());
}

// The error gives the main class, the exit words, and the last six lines of each stream, newest
// first.
TEST_F(ForgeProcessorRun, AFailedRunShowsTheTailsOfBothStreams) {
    EXPECT_EQ(error_text([&] {
                  forge::run_processor(javafix::kSystemJdk17, plan({"exit", "3"}), inst);
              }),
              "Proc exited exit status: 3\n"
              "  stdout: out 10 | out 9 | out 8 | out 7 | out 6 | out 5\n"
              "  stderr: err 10 | err 9 | err 8 | err 7 | err 6 | err 5");
    // A missing Java binary fails at spawn time, and the spawn error wraps the cause beneath it.
    auto e = error_of([&] { forge::run_processor(tmp / "no-java", plan({"exit", "0"}), inst); });
    EXPECT_EQ(e.outermost(), "spawning Proc");
    EXPECT_EQ(e.chain().size(), 2u);
}

// A processor that sleeps past the limit is killed with SIGKILL, and the error still carries its
// output.
TEST_F(ForgeProcessorRun, ASleeperIsKilledAtTheLimit) {
    fs::path pid_file = tmp / "pid";
    // The limit has to outlast the JVM's start, which writes the lines and then the pid. On a machine
    // too busy for that, the run is made again with twice the limit.
    std::string err, pid_text;
    // The limit doubles after each run that left no pid, from 8 s to at most 64 s.
    auto limit = 8s;
    for (;; limit *= 2) {
        fs::remove(pid_file);
        err = error_text([&] {
            forge::run_processor(javafix::kSystemJdk17, plan({"sleep", pid_file.string()}), inst, limit);
        });
        pid_text = fs::exists(pid_file) ? read_file(pid_file) : "";
        // Stops once the JVM wrote its pid, which proves it started before the kill, or once the
        // limit reaches 64 s.
        if (!pid_text.empty() || limit >= 64s) break;
    }
    // Only the first line is compared, since it holds the limit actually used.
    EXPECT_EQ(err.substr(0, err.find('\n')),
              "Proc exited signal: 9 (SIGKILL) after the " + std::to_string(limit.count()) + " s time limit");
    EXPECT_NE(err.find("  stdout: out 10 | out 9"), std::string::npos) << err;
    ASSERT_FALSE(pid_text.empty()) << "the JVM did not start within " << limit.count() << " s";
    // The pid the JVM wrote is checked to show the process no longer exists after the run returns.
    EXPECT_TRUE(testutil::process_gone(std::stoi(pid_text)));
}
