// A game version made up at run time and laid out like the store (and so like a mirror): manifest,
// version JSON, asset index, asset objects, libraries (one with a natives archive) and a client jar,
// every file with its real SHA-1. Serve the directory with FakeServer::serve_dir and pass the
// server's base as the mirror.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "base/json.hpp"
#include "fake_server.hpp"

namespace testutil {

struct FakeVersionShape {
    std::string id = "1.20.1";
    size_t libraries = 3;  // the first one also has a natives archive for linux
    size_t objects = 20;   // the last two share one hash
    size_t object_min = 64;
    size_t object_max = 4096;
    size_t library_min = 1024;
    size_t library_max = 8192;
    size_t client_size = 16384;
    std::string client;  // the client jar's bytes, when not empty (else client_size random bytes)
    uint64_t seed = 1;
    // Applied to the documents before they are hashed and written.
    std::function<void(launcher_lib::json::Value&)> edit_version;
    std::function<void(launcher_lib::json::Value&)> edit_index;
};

struct FakeVersion {
    std::string id;
    std::string version_url;
    std::string index_url;
    std::string client_url;
    std::vector<std::string> library_urls;  // natives archive first, in batch order
    std::vector<std::string> object_urls;   // distinct, in ascending order of the asset names
    std::vector<std::string> native_files;  // what extracting the natives gives
    uint64_t bytes = 0;                     // all batch files together

    // Every distinct URL of the install batch (the asset index is fetched before it).
    std::vector<std::string> batch_urls() const;
    // The mirror path of a URL under the mirror directory.
    static std::filesystem::path file_of(const std::filesystem::path& mirror_dir, const std::string& url);
};

// Writes the version under `mirror_dir` and the manifest listing it (and a second, older version
// that has no files) at the manifest's mirror path.
FakeVersion write_fake_version(const std::filesystem::path& mirror_dir, const FakeVersionShape& shape = {});

// An App over `root` whose only mirror is the server, with every other host routed there too (so an
// upstream https request fails at once), short query time-outs, and the clock read from `now`.
struct TestApp {
    std::shared_ptr<launcher_lib::App> app;
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
    TestApp(const FakeServer& server, const std::filesystem::path& root, const std::string& mirror_path = "");
    launcher_lib::App* operator->() const { return app.get(); }
    void advance(int64_t seconds) { *now += seconds; }
};

// A ZIP archive with stored entries (name, content).
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace testutil
