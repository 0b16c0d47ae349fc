#include "app.hpp"

#include <cstdlib>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "core/instances.hpp"
#include "core/settings.hpp"
#include "base/utf8.hpp"

namespace launcher_lib {

std::shared_ptr<App> App::create(const std::filesystem::path& root, const std::vector<std::string>& mirrors) {
    auto app = std::make_shared<App>();
    // Made absolute here, once: the game runs in its instance directory, and every path handed to it
    // (classpath, natives, assets) must still name the same file there.
    app->root = fsutil::absolute_path(root);
    std::filesystem::path store_root = app->root / "store";
    mirror::Resolver resolver{store_root, mirrors, {}};
    app->db = db::share(db::open(app->root / "launcher.db"));
    app->fetcher = fetch::Fetcher::create(std::move(resolver), store_root, 16);
    app->platform = version::Platform::current();
    app->keyring = std::make_shared<secrets::Keyring>(secrets::secret_service());
    instances::finish_interrupted_deletes(*app);
    return app;
}

namespace commands {

std::shared_ptr<PendingSignIn> new_pending_sign_in() {
    return std::make_shared<PendingSignIn>("sign-in state is poisoned", std::nullopt);
}

std::vector<std::string> builtin_mirrors() { return mirror::builtin_bases(); }

std::filesystem::path data_root(const std::optional<std::filesystem::path>& app_data_dir) {
    if (const char* v = std::getenv("NUVRA_ROOT")) {
        // Not valid UTF-8 counts as unset.
        if (utf8::valid(v)) return std::filesystem::path(v);
    }
    if (app_data_dir) return *app_data_dir;
    return ".";
}

std::shared_ptr<Launcher> state_for(const std::optional<std::filesystem::path>& app_data_dir,
                                    const std::vector<std::string>& mirrors) {
    auto launcher = std::make_shared<Launcher>();
    launcher->app = App::create(data_root(app_data_dir), mirrors);
    return launcher;
}

void on_close_requested(Launcher* launcher) {
    if (!launcher) return;
    auto s = settings::Settings::load(launcher->app->root / "settings.json");
    if (!s.close_game_on_exit) return;
    // The main thread waits here, as long as it takes, for the game to be gone.
    auto slot = launcher->game;
    std::lock_guard lk(slot->lock);
    if (!slot->child) return;
    try {
        slot->child->kill();
        slot->child->wait();
    } catch (...) {
        // A game ending on its own at this moment is no failure of the close.
    }
}

}  // namespace commands
}  // namespace launcher_lib
