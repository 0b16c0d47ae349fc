// A scratch directory for one benchmark, removed when the object goes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace bench {

struct TempDir {
    std::filesystem::path path;
    // Made under the system temporary directory as "nuvra-bench-{tag}-XXXXXX".
    explicit TempDir(std::string_view tag) {
        std::string t =
            (std::filesystem::temp_directory_path() / ("nuvra-bench-" + std::string(tag) + "-XXXXXX")).string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace bench
