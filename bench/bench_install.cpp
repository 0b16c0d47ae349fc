// A whole install through the headless driver: the version generator for bench_install.sh.
//
//   bench_install gen DIR URLS   writes a game version "bench-1" of ~4,000 asset objects, 60
//                                libraries and a client jar (~270 MB, real SHA-1s) under DIR at
//                                their mirror paths; URLS gets the mirror path of every file an
//                                install asks for, one a line, in the order it asks for them
//
// bench_install.sh serves DIR with bench_fetch's server and compares `nuvra-invoke install` with
// curl fetching the same files.
#include <fstream>
#include <iostream>

#include "../tests/support/fake_mirror.cpp"
#include "../tests/support/fake_server.cpp"
#include "download/mirror.hpp"
#include "install/resolve.hpp"

namespace {

namespace fs = std::filesystem;

int gen_main(const fs::path& dir, const fs::path& urls) {
    testutil::FakeVersionShape shape;
    shape.id = "bench-1";
    shape.objects = 4000;
    shape.object_min = 1024;
    shape.object_max = 90 * 1024;
    shape.libraries = 60;
    shape.library_min = 300 * 1024;
    shape.library_max = 1700 * 1024;
    shape.client_size = 25 << 20;
    auto fv = testutil::write_fake_version(dir, shape);
    std::ofstream out(urls);
    // Before the batch: the manifest, the version file and the asset index, one after another.
    for (const auto& url : {launcher_lib::install::kManifestUrl, fv.version_url, fv.index_url}) {
        out << *launcher_lib::mirror::mirror_path(url) << '\n';
    }
    for (const auto& url : fv.batch_urls()) out << *launcher_lib::mirror::mirror_path(url) << '\n';
    std::cout << "files " << fv.batch_urls().size() + 3 << " bytes " << fv.bytes << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc == 4) return gen_main(argv[2], argv[3]);
    std::cerr << "usage: bench_install gen DIR URLS (run bench/bench_install.sh for the comparison)\n";
    return 2;
}
