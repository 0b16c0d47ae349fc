// The shared application state that every command receives.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/spec.hpp"
#include "download/fetch.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "version/version.hpp"

namespace launcher_lib {

// The application core: data root, database, the download engine (with the store and the mirror
// resolver: `fetcher.store`, `fetcher.resolver`) and the host platform.
struct App {
    std::filesystem::path root;
    db::Shared db;
    fetch::Fetcher fetcher;
    version::Platform platform;

    // Builds the core over a data root: the store "store" and its resolver over `mirrors`, the
    // database "launcher.db" (opened and migrated), the download engine (16 at once), the platform.
    static std::shared_ptr<App> create(const std::filesystem::path& root, const std::vector<std::string>& mirrors);

    // Version resolution (install/resolve.cpp): the publisher's version of a game id, kept under
    // root/"versions"; the effective version of a spec, its loader merged in.
    version::Version vanilla_version(std::string_view id) const;
#ifdef NUVRA_WITH_CORE
    version::Version resolve(const Spec& spec) const;

    // The install pipeline (install/pipeline.cpp): every file of `version` (what resolve gave for
    // `spec`) in one batch with progress; with no failure, the loader stage, assets and natives.
    fetch::Report install(const Spec& spec, const version::Version& version, const fetch::ProgressFn& progress) const;
    // Loader stages of the Forge family and OptiFine.
    version::Version installed_forge_version(const Spec& spec, const version::Version& vanilla) const;
    void install_forge(const Spec& spec, const version::Version& vanilla, forge::Kind kind,
                       const fetch::ProgressFn& progress) const;
    void install_optifine(const Spec& spec, const version::Version& vanilla, const fetch::ProgressFn& progress) const;
#endif
};

namespace commands {

// The slot of the one running game. Held across waits (launch, stop, datapack guard, window close).
struct GameSlot {
    std::mutex lock;
    std::shared_ptr<runtime::ChildProcess> child;
};

struct Launcher {
    std::shared_ptr<App> app;
    std::shared_ptr<GameSlot> game = std::make_shared<GameSlot>();
};

// The device code of a Nuvra sign-in in progress.
using PendingSignIn = Poisonable<std::optional<std::string>>;
std::shared_ptr<PendingSignIn> new_pending_sign_in();

// The built-in mirror base list (one entry, a build setting).
std::vector<std::string> builtin_mirrors();

// Data root: NUVRA_ROOT when set and valid UTF-8 (even empty), else `app_data_dir` when known, else ".".
std::filesystem::path data_root(const std::optional<std::filesystem::path>& app_data_dir);

// The setup hook's work: resolves the data root and builds the Launcher.
std::shared_ptr<Launcher> state_for(const std::optional<std::filesystem::path>& app_data_dir,
                                    const std::vector<std::string>& mirrors = builtin_mirrors());

// The window-close handler: with closeGameOnExit on, kills and reaps the running game before returning.
void on_close_requested(Launcher* launcher);

}  // namespace commands
}  // namespace launcher_lib
