#include <spdlog/spdlog.h>

#include "accounts/auth.hpp"
#include "app.hpp"
#include "commands/bodies.hpp"
#include "core/analytics.hpp"
#include "core/instances.hpp"
#include "core/settings.hpp"
#include "install/java.hpp"
#include "launch/command.hpp"
#include "launch/game.hpp"
#include "launch/logging.hpp"
#include "launch/options.hpp"

namespace launcher_lib::commands {

namespace {

// What the game's log shows while the launch waits for the instance.
constexpr std::string_view kWaitingLine =
    "[Nuvra Launcher] waiting for another install or delete of this instance to finish";

// Holds the slot for a launch between its check and its start; a launch that fails on the way
// gives the slot back.
class Reservation {
  public:
    explicit Reservation(std::shared_ptr<GameSlot> slot) : slot_(std::move(slot)) {
        std::lock_guard lk(slot_->lock);
        if (slot_->child) {
            bool ended = true;
            try {
                ended = slot_->child->try_wait().has_value();
            } catch (const Error&) {
            }
            if (!ended) throw Error(std::string(install::kGameRunning));
            // An ended game whose watcher has not looked yet: its handle goes, the process is not signalled.
            slot_->clear();
        }
        if (slot_->reserved) throw Error(std::string(install::kGameRunning));
        slot_->reserved = true;
    }
    ~Reservation() {
        if (!slot_) return;
        std::lock_guard lk(slot_->lock);
        slot_->reserved = false;
    }
    void fill(std::shared_ptr<runtime::ChildProcess> child, std::shared_ptr<void> held) {
        std::lock_guard lk(slot_->lock);
        slot_->child = std::move(child);
        slot_->held = std::move(held);
        slot_->reserved = false;
        slot_.reset();
    }

  private:
    std::shared_ptr<GameSlot> slot_;
};

}  // namespace

json::Value launch(Call& c) {
    const Spec& spec = c.get<Spec>("spec");
    const auto join = c.opt<std::string>("join");
    if (join && !launch::join_address_ok(*join)) throw Error(fmt::format("invalid server address {}", *join));
    App& app = c.app();
    auto slot = c.launcher->game;

    Reservation reservation(slot);
    const version::Version version = app.resolve(spec);
    const std::filesystem::path game_dir = app.instance_dir(spec);
    std::shared_ptr<EventSink> events = c.shell ? c.shell->events : nullptr;
    // An install or a delete of the instance under way (in any launcher process) is waited for, up to
    // the bound, before the check; from the check on, the game holds the instance against deletes,
    // installs and other starts.
    std::shared_ptr<install::GameLock> running;
    {
        install::InstanceLock settled(game_dir, app.instance_wait, [&] {
            spdlog::info("waiting for another install or delete of {} to finish before starting it",
                         path_text(game_dir));
            commands::emit(events.get(), "game:log", std::string(kWaitingLine));
        });
        // A game of this instance started by another launcher process (that may have left since)
        // holds its running lock: a second game would write the same worlds at once.
        if (install::GameLock::held(game_dir)) throw Error(std::string(install::kGameRunning));
        if (!app.instance_ready(spec, version)) {
            throw Error(
                fmt::format("{} is not installed yet. Install it before playing.", launch::not_ready_label(spec)));
        }
        running = std::make_shared<install::GameLock>(game_dir);
    }
    const std::filesystem::path java = app.ensure_java(version, [&](std::string_view component) {
        commands::emit(events.get(), "game:log",
                       fmt::format("[Nuvra Launcher] {}", java::runtime_wait_text(component)));
    });
    install::Session session =
        app.session_for(c.get<std::string>("playerName"), c.opt<std::string>("server"), std::nullopt);
    const std::string note(install::note_text(session.note));

    const auto settings = settings::Settings::load(settings::settings_path(app.root));
    std::vector<std::string> jvm = settings.jvm_args();
    if (auto mb = c.opt<uint32_t>("memoryMb")) jvm.front() = fmt::format("-Xmx{}M", *mb);
    jvm.insert(jvm.end(), session.jvm_args.begin(), session.jvm_args.end());
    try {
        settings::write_fullscreen(game_dir, settings.fullscreen);
    } catch (...) {
        spdlog::warn("could not set fullscreen: {}", current_error().text());
    }

    auto options = launch::LaunchOptions::for_account(session.account);
    options.game_dir = game_dir;
    options.java = java;
    options.jvm_args = std::move(jvm);
    options.library_dir = game_dir / "libraries";
    options.join_server = join;
    if (launch::wants_log_config(version)) launch::ensure_log_config(app.root);
    std::vector<std::string> args = install::command_for(app, spec, version, options);
    const auto size = settings.game_args();
    args.insert(args.end(), size.begin(), size.end());

    if (auto id = c.opt<int64_t>("instanceId")) {
        try {
            db::locked(app.db, [&](db::Connection& conn) { instances::mark_played(conn, *id, auth::now()); });
        } catch (...) {
            // The last-played time is a nicety; the game starts without it.
        }
    }

    // The game holds the running lock itself, so the instance stays safe while it runs whether or
    // not this launcher does.
    auto game = install::spawn_game_with_env(java, args, game_dir, settings.env_pairs(), launch::kMaxQueuedOutput,
                                             running->fd());
    analytics::track(
        app, "launch",
        json::Value{{"loader", spec.loader.value_or("vanilla")}, {"game", spec.game}, {"joined", join.has_value()}});
    launch::start_forwarder(game.lines, events);
    reservation.fill(game.child, std::move(running));
    launch::start_watcher(slot, game.child, events);
    return note;
}

json::Value game_running(Call& c) {
    auto& slot = *c.launcher->game;
    std::lock_guard lk(slot.lock);
    return slot.child != nullptr || slot.reserved;
}

json::Value stop_game(Call& c) {
    auto& slot = *c.launcher->game;
    std::lock_guard lk(slot.lock);
    if (!slot.child) return nullptr;
    try {
        slot.child->kill();
        slot.child->wait();
    } catch (const Error& e) {
        throw Error(fmt::format("could not stop the game: {}", e.text()));
    }
    slot.clear();
    return nullptr;
}

}  // namespace launcher_lib::commands
