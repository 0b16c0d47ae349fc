// The shared application state that every command receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/secrets.hpp"
#include "core/db.hpp"
#include "core/spec.hpp"
#include "install/core.hpp"
#include "install/forge.hpp"
#include "install/session.hpp"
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
    // Access tokens: the desktop secret store, and memory (for this process only, with a warning)
    // for what the store cannot take. Tests put their own store in.
    std::shared_ptr<secrets::Keyring> keyring;
    // The agent's release host, the sign-in and index time-outs, the clock of the session resolver.
    install::SessionOptions sessions;
    // How long an install or a delete waits for another one of the same instance (install::InstanceLock).
    // The holder is an install laying out the instance (a Forge stage downloads its libraries and
    // runs its processors meanwhile) or a delete, which take minutes at most.
    std::chrono::milliseconds instance_wait{std::chrono::minutes(20)};
    // How long a provision waits for another layout of the same Java runtime (java::provision): the
    // holder links or copies the runtime's files out of the store, its downloads done.
    std::chrono::milliseconds runtime_wait{std::chrono::minutes(10)};

    // Builds the core over a data root, made absolute against the working directory first: the store
    // "store" and its resolver over `mirrors`, the database "launcher.db" (opened and migrated), the
    // download engine (16 at once), the platform.
    static std::shared_ptr<App> create(const std::filesystem::path& root, const std::vector<std::string>& mirrors);

    // ---- the instance directory and its readiness (install/core.cpp) ----
    // The one rule that names an instance directory (instances::instance_dir): a Spec naming a known
    // instance gets its stored directory. The directory need not exist. A failed database lookup
    // leaves with its error.
    std::filesystem::path instance_dir(const Spec& spec) const;
    std::filesystem::path forge_setup_path(const Spec& spec) const;       // instance_dir/"forge-setup.json"
    std::filesystem::path optifine_version_path(const Spec& spec) const;  // instance_dir/"optifine-version.json"
    // The instance's installer record; none when the file is missing, unreadable or not a valid record.
    std::optional<install::ForgeSetup> forge_setup(const Spec& spec) const;
    // Whether the files to launch `version` (as resolved for `spec`) are there: the client jar in the
    // store, the instance directory with the marker of a finished install (install::kInstallComplete),
    // the loader's record or version file, every library. Presence only; never fails.
    bool instance_ready(const Spec& spec, const version::Version& version) const;
    // The name of the first library the instance needs and has neither under the record's libraries
    // directory nor in the store; none when all are there: the last step of instance_ready. With a
    // record, a library with no download (an empty URL), each its installer's profile and its
    // installer's version list, each file its client-side processors write in the libraries folder,
    // each extra classpath entry, and each file the JVM arguments name under "${library_directory}"
    // (a module path) are needed there (install/readiness).
    std::optional<std::string> first_missing_library(const Spec& spec, const version::Version& version) const;

    // ---- Java (install/java_provision.cpp) ----
    // The Java executable a game version runs on: the user's override for its required major, else
    // a detected runtime of that major, else the runtime provisioned for it (install/java).
    // `on_wait` is told once, with the runtime's component, when its layout is another's to finish
    // first (java::provision).
    std::filesystem::path ensure_java(const version::Version& version,
                                      const std::function<void(std::string_view component)>& on_wait = {}) const;

    // ---- version resolution and the install pipeline (install/resolve.cpp, install/pipeline.cpp) ----
    // Version resolution: the publisher's version of a game id, kept under
    // root/"versions"; the effective version of a spec, its loader merged in.
    version::Version vanilla_version(std::string_view id) const;
    version::Version resolve(const Spec& spec) const;

    // The install pipeline (install/pipeline.cpp): every file of `version` (what resolve gave for
    // `spec`) in one batch with progress; with no failure, the loader stage, assets and natives.
    fetch::Report install(const Spec& spec, const version::Version& version, const fetch::ProgressFn& progress) const;
    // The same for the instance as it was when the install was asked for (install::seen_instance).
    // The instance directory is first touched under the instance's lock (install::InstanceLock);
    // when the instance was deleted since, the install fails with "the instance {} was deleted
    // while it was being installed" and leaves no directory.
    fetch::Report install(const Spec& spec, const version::Version& version, const fetch::ProgressFn& progress,
                          const install::InstanceSeen& seen) const;
    // Loader stages of the Forge family and OptiFine.
    version::Version installed_forge_version(const Spec& spec, const version::Version& vanilla) const;
    version::Version install_forge(const Spec& spec, const version::Version& vanilla, forge::Kind kind,
                                   const fetch::ProgressFn& progress) const;
    version::Version install_optifine(const Spec& spec, const version::Version& vanilla,
                                      const fetch::ProgressFn& progress) const;

    // ---- sessions (install/session.cpp) ----
    // install::session_for over this core's download engine, database and keyring. Takes the
    // database lock itself: call it without holding it.
    install::Session session_for(std::string_view name, const std::optional<std::string>& server,
                                 const std::optional<std::string>& password) const;
};

namespace commands {

// The slot of the one running game. Held across waits (launch, stop, datapack guard, window close).
// `reserved`: a launch is on its way to filling the slot; it counts as a running game. `held`: this
// launcher's hold on the game's instance (install::GameLock; the game holds it too), let go of with
// the child, so that a game seen to end no longer keeps its instance from this launcher.
struct GameSlot {
    std::mutex lock;
    std::shared_ptr<runtime::ChildProcess> child;
    std::shared_ptr<void> held;
    bool reserved = false;

    void clear() {
        child.reset();
        held.reset();
    }
};

struct Launcher {
    std::shared_ptr<App> app;
    std::shared_ptr<GameSlot> game = std::make_shared<GameSlot>();
};

// The device code of a Nuvra sign-in in progress.
using PendingSignIn = Poisonable<std::optional<std::string>>;
std::shared_ptr<PendingSignIn> new_pending_sign_in();

// The built-in mirror base list: the build setting, or none when it is empty or a placeholder.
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
