// Reading a large version document (about 200 KiB, mostly libraries). Goal: at least 100 MB/s.
#include <benchmark/benchmark.h>

#include <string>

#include "version/version.hpp"

using namespace launcher_lib;

namespace {

// Builds one entry for the libraries array, with numbers taken from `i` so that no two entries are
// alike. The artifact's sha1 is 36 fixed hex characters plus 1000 + i % 9000, always four digits,
// for 40 in all: i = 5 gives "…0123" followed by "1005". The size is 100000 + 37·i.
std::string library_json(int i) {
    std::string n = std::to_string(i);
    std::string lib = "{\"name\": \"org.example.group" + n + ":artifact-" + n + ":1." + n + ".0\",\n";
    lib += "      \"downloads\": {\"artifact\": {\"path\": \"org/example/group" + n + "/artifact-" + n + "/1." + n +
           ".0/artifact-" + n + "-1." + n + ".0.jar\", \"sha1\": \"0123456789abcdef0123456789abcdef0123" +
           std::to_string(1000 + i % 9000) + "\", \"size\": " + std::to_string(100000 + i * 37) +
           ", \"url\": \"https://libraries.example.invalid/org/example/group" + n + "/artifact-" + n + "/1." + n +
           ".0/artifact-" + n + "-1." + n + ".0.jar\"}";
    // Every fourth entry (i = 0, 4, 8, …) adds classifiers for two native jars inside "downloads".
    if (i % 4 == 0) {
        lib +=
            ", \"classifiers\": {\"natives-linux\": {\"sha1\": \"fedcba9876543210fedcba9876543210fedcba98\", "
            "\"size\": 4242, \"url\": \"https://libraries.example.invalid/natives-linux-" +
            n +
            ".jar\"}, "
            "\"natives-windows\": {\"sha1\": \"aaaabbbbccccddddeeeeffff0000111122223333\", \"size\": 4343, "
            "\"url\": \"https://libraries.example.invalid/natives-windows-" +
            n + ".jar\"}}";
    }
    // This brace closes "downloads". The natives map, the extract rule and the rules below sit at
    // the library's own level.
    lib += "}";
    if (i % 4 == 0) {
        lib +=
            ",\n      \"natives\": {\"linux\": \"natives-linux\", \"windows\": \"natives-windows\"},"
            " \"extract\": {\"exclude\": [\"META-INF/\"]}";
    }
    // Every third entry gets an allow rule followed by an osx disallow rule. Entries whose index
    // is a multiple of 12 carry every optional part.
    if (i % 3 == 0) {
        lib += ",\n      \"rules\": [{\"action\": \"allow\"}, {\"action\": \"disallow\", \"os\": {\"name\": \"osx\"}}]";
    }
    lib += "}";
    return lib;
}

// A header with argument rules, asset index, client download, Java version and logging, followed
// by libraries until the text passes 200 KiB.
std::string big_document() {
    std::string doc =
        "{\n  \"id\": \"bench-1.0\",\n  \"type\": \"release\",\n  \"mainClass\": \"net.example.client.Main\",\n"
        "  \"arguments\": {\"game\": [\"--username\", \"${auth_player_name}\", {\"rules\": [{\"action\": \"allow\", "
        "\"features\": {\"is_demo_user\": true}}], \"value\": \"--demo\"}], \"jvm\": [{\"rules\": [{\"action\": "
        "\"allow\", \"os\": {\"name\": \"osx\"}}], \"value\": [\"-XstartOnFirstThread\"]}, \"-cp\", "
        "\"${classpath}\"]},\n"
        "  \"assetIndex\": {\"id\": \"17\", \"sha1\": \"0123456789abcdef0123456789abcdef01234567\", \"size\": 440000, "
        "\"totalSize\": 630000000, \"url\": \"https://example.invalid/indexes/17.json\"},\n  \"assets\": \"17\",\n"
        "  \"downloads\": {\"client\": {\"sha1\": \"0123456789abcdef0123456789abcdef01234567\", \"size\": 24000000, "
        "\"url\": \"https://example.invalid/client.jar\"}},\n"
        "  \"javaVersion\": {\"component\": \"java-runtime-gamma\", \"majorVersion\": 17},\n"
        "  \"logging\": {\"client\": {\"argument\": \"-Dlog4j.configurationFile=${path}\", \"file\": {\"id\": "
        "\"client-1.12.xml\", \"size\": 888, \"url\": \"https://example.invalid/client-1.12.xml\"}}},\n"
        "  \"libraries\": [\n";
    // The size is checked before each entry is appended, so the document ends at most one entry
    // plus the closing text past 200 * 1024 bytes. Every entry after the first is preceded by a
    // comma.
    for (int i = 0; doc.size() < 200 * 1024; ++i) {
        if (i) doc += ",\n";
        doc += "    " + library_json(i);
    }
    doc += "\n  ]\n}\n";
    return doc;
}

// The document is built once, outside the timed loop, so only the parse is timed. DoNotOptimize on
// the libraries keeps the parsed result in use.
void BM_VersionParse(benchmark::State& state) {
    const std::string doc = big_document();
    for (auto _ : state) {
        version::Version v = version::Version::parse(doc);
        benchmark::DoNotOptimize(v.libraries.data());
    }
    // Reporting bytes per iteration makes the framework print a throughput. doc_bytes shows the
    // document's actual size.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
    state.counters["doc_bytes"] = double(doc.size());
}
BENCHMARK(BM_VersionParse);

// The same document is parsed through the reader interface. The MemoryReader is built inside the
// loop, so its construction is timed along with the parse.
void BM_VersionParseReader(benchmark::State& state) {
    const std::string doc = big_document();
    for (auto _ : state) {
        io::MemoryReader in(doc);
        version::Version v = version::Version::parse_reader(in);
        benchmark::DoNotOptimize(v.libraries.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_VersionParseReader);

}  // namespace

// BENCHMARK_MAIN supplies main(), which runs both benchmarks.
BENCHMARK_MAIN();
