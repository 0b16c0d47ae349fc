// A fake catalogue: the API and the CDN answer from a fake mirror on 127.0.0.1 (the services
// themselves do not answer), with a real database, download engine and content store, a dispatcher
// for the commands and a recorder of their events. Plus a small writer of build records.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "core/instances.hpp"
#include "download/mirror.hpp"
#include "fake_server.hpp"
#include "testutil.hpp"

namespace testutil {

// The mirror the fake stands for, and where it answers what that mirror carries.
inline const std::string kCatalogueMirror = "http://mirror.test/m";
inline const std::string kApi = "/m/modrinth/v2";
inline const std::string kCdn = "/m/modrinth-cdn";

class EventRecorder : public launcher_lib::commands::EventSink {
  public:
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(name), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

struct Catalogue {
    FakeServer server;  // first: outlives the fetcher's connections
    TempDir tmp;
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    std::shared_ptr<launcher_lib::commands::Launcher> launcher = std::make_shared<launcher_lib::commands::Launcher>();
    launcher_lib::commands::Dispatcher dispatcher{launcher_lib::commands::ShellState{recorder, {}, {}}};

    explicit Catalogue(std::filesystem::path store_root = {}) {
        using namespace launcher_lib;
        int closed_port;
        {
            FakeServer gone;
            closed_port = gone.port();
        }
        fetch::Options o;
        // The mirror is the fake; the services themselves do not answer.
        o.connect_to = {fmt::format("{}::127.0.0.1:{}", mirror::hosts::modrinth_api, closed_port),
                        fmt::format("{}::127.0.0.1:{}", mirror::hosts::modrinth_cdn, closed_port),
                        server.connect_to_all()};
        o.query_timeout = std::chrono::milliseconds(2000);
        o.low_speed_window = std::chrono::seconds(2);
        if (store_root.empty()) store_root = tmp.path() / "store";
        launcher->app = App::create(tmp.path(), {});
        launcher->app->fetcher =
            fetch::Fetcher::create(mirror::Resolver{store_root, {kCatalogueMirror}, {}}, store_root, 16, o);
        dispatcher.manage(launcher);
    }
    launcher_lib::App& app() { return *launcher->app; }

    launcher_lib::commands::Answer call(std::string_view name, const std::string& args) {
        const auto* row = launcher_lib::commands::find(name);
        EXPECT_NE(row, nullptr) << name;
        return dispatcher.run_row(*row, launcher_lib::json::parse(args));
    }
    // Raw targets of every request, in order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.target);
        return out;
    }
    void age_cache(int64_t seconds) {
        auto g = app().db->lock();
        g->prepare("UPDATE manifest_cache SET fetched_at=fetched_at-?1").bind(1, seconds).run();
    }
    int64_t instance(const std::string& game, const std::string& loader, std::string name = "") {
        auto g = app().db->lock();
        if (name.empty()) name = "Inst " + loader + " " + game;
        return launcher_lib::instances::create(*g, name, game, loader, std::nullopt, 1).id;
    }
    std::filesystem::path instance_dir(int64_t id) { return launcher_lib::instances::instance_root(app(), id); }
};

// A file of a build on the CDN, with the real SHA-1 of its bytes.
struct CdnFile {
    std::string url;
    std::string filename;
    std::string bytes;
    bool primary = true;
    std::optional<std::string> sha1 = std::string("auto");  // "auto": the bytes' own; none: no hash
    std::optional<uint64_t> size;                           // none: the bytes' own
    bool sized = true;                                      // false: no "size" key
};

inline std::string cdn_url(const std::string& project, const std::string& filename) {
    return fmt::format("https://cdn.modrinth.com/data/{}/{}", project, filename);
}

// One build record as the catalogue writes it.
struct BuildSpec {
    std::string id;
    std::string project;
    std::vector<std::string> loaders;
    std::vector<std::string> games;
    std::string type = "release";
    // (project or "", version or "", type)
    std::vector<std::tuple<std::string, std::string, std::string>> deps;
    std::vector<CdnFile> files;
    std::string number;        // empty: "{id}-n"
    std::string content_kind;  // empty: no key
};

inline launcher_lib::json::Value build_value(const BuildSpec& b) {
    using launcher_lib::json::Value;
    Value v = Value::object();
    v["id"] = b.id;
    v["project_id"] = b.project;
    v["version_number"] = b.number.empty() ? b.id + "-n" : b.number;
    v["version_type"] = b.type;
    v["loaders"] = b.loaders;
    v["game_versions"] = b.games;
    Value deps = Value::array();
    for (const auto& [p, ver, type] : b.deps) {
        Value d = Value::object();
        d["project_id"] = p.empty() ? Value(nullptr) : Value(p);
        d["version_id"] = ver.empty() ? Value(nullptr) : Value(ver);
        d["dependency_type"] = type;
        deps.push_back(d);
    }
    v["dependencies"] = deps;
    Value files = Value::array();
    for (const auto& f : b.files) {
        Value o = Value::object();
        o["url"] = f.url;
        o["filename"] = f.filename;
        o["primary"] = f.primary;
        if (f.sized) o["size"] = f.size.value_or(f.bytes.size());
        Value h = Value::object();
        if (f.sha1) h["sha1"] = *f.sha1 == "auto" ? launcher_lib::digest::sha1_hex(f.bytes) : *f.sha1;
        o["hashes"] = h;
        files.push_back(o);
    }
    v["files"] = files;
    if (!b.content_kind.empty()) v["content_kind"] = b.content_kind;
    return v;
}

inline std::string builds_json(const std::vector<BuildSpec>& list) {
    auto arr = launcher_lib::json::Value::array();
    for (const auto& b : list) arr.push_back(build_value(b));
    return launcher_lib::json::dump(arr);
}

}  // namespace testutil
