/*
 * Command bodies for Minecraft worlds and their datapacks. Commands that change a world's
 * datapacks first call ensure_world_writable. It refuses while this launcher has a game child or
 * reservation, and while the instance's game lock is held. world_ctx checks that the instance's
 * game version takes datapacks, makes the world's datapacks folder, and yields the world folder,
 * the game and the metadata kind. Database reads and removals are scoped by instance id, that
 * folder, the datapack kind and that metadata kind. Installs run the modrinth install and then
 * activate each datapack file they brought in.
 */
#include <algorithm>

#include "base/utf8.hpp"
#include "catalogue/builds.hpp"
#include "catalogue/content.hpp"
#include "catalogue/content_install.hpp"
#include "commands/bodies.hpp"
#include "core/files.hpp"
#include "core/instances.hpp"
#include "install/core.hpp"
#include "worlds/import.hpp"
#include "worlds/list.hpp"
#include "worlds/paths.hpp"

namespace launcher_lib::commands {

namespace {
const modrinth::Kind kDatapack = modrinth::Kind::Datapack;
}

// Throws before touching the disk when the game cannot take datapacks. Otherwise the datapacks
// folder is made, so even the read-only world_datapacks creates it, and the world folder is taken
// as that folder's parent.
WorldCtx world_ctx(const Launcher& launcher, int64_t instance_id, std::string_view world) {
    auto inst = instances::instance_ctx(*launcher.app, instance_id);
    if (!worlds::supports_datapacks(inst.game)) {
        throw Error(fmt::format("Minecraft {} does not support datapacks", inst.game));
    }
    auto datapacks = worlds::create_datapacks_dir(inst.dir, world);
    return {datapacks.parent_path(), std::move(inst.game), worlds::metadata_kind(world)};
}

namespace {
constexpr std::string_view kWorldsInUse = "datapacks cannot be changed while Minecraft is running";
}

// Reads child and reserved together under the game's mutex. Either one being set refuses the
// change.
void ensure_world_writable(const Launcher& launcher) {
    std::lock_guard lk(launcher.game->lock);
    if (launcher.game->child || launcher.game->reserved) throw Error(std::string(kWorldsInUse));
}

void ensure_world_writable(const Launcher& launcher, int64_t instance_id) {
    ensure_world_writable(launcher);
    // A game of this instance started by another launcher process, which may have left since, holds
    // the instance's running lock; the question is asked under the instance's lock, as a launch asks it.
    const std::filesystem::path dir = instances::instance_ctx(*launcher.app, instance_id).dir;
    // The instance lock lives until the function returns and covers only the held() check. The
    // datapack change itself runs after the lock is released.
    install::InstanceLock settled(dir, launcher.app->instance_wait);
    if (install::GameLock::held(dir)) throw Error(std::string(kWorldsInUse));
}

// Listing makes no writable check and does not require datapack support.
json::Value list_worlds(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    return json::to_value(worlds::list(inst.dir, inst.game));
}

json::Value world_datapacks(Call& c) {
    const int64_t id = c.get<int64_t>("instanceId");
    auto ctx = world_ctx(*c.launcher, id, c.get<std::string>("world"));
    // The read runs under db::locked, scoped to this instance, world folder, datapack kind and the
    // world's metadata kind.
    return json::to_value(db::locked(c.app().db, [&](db::Connection& conn) {
        return modrinth::installed_scoped(conn, id, ctx.world, kDatapack, ctx.kind);
    }));
}

json::Value set_world_datapack_enabled(Call& c) {
    // The writable check runs before world_ctx, so a running game is reported ahead of an
    // unsupported version.
    ensure_world_writable(*c.launcher, c.get<int64_t>("instanceId"));
    auto ctx = world_ctx(*c.launcher, c.get<int64_t>("instanceId"), c.get<std::string>("world"));
    // Only the file in the world folder is switched; this body makes no database call.
    modrinth::set_enabled(ctx.world, kDatapack, c.get<std::string>("filename"), c.get<bool>("enabled"));
    return nullptr;
}

json::Value remove_world_datapack(Call& c) {
    ensure_world_writable(*c.launcher, c.get<int64_t>("instanceId"));
    const int64_t id = c.get<int64_t>("instanceId");
    auto ctx = world_ctx(*c.launcher, id, c.get<std::string>("world"));
    // The removal runs under the database lock, with the same scope world_datapacks lists by.
    db::locked(c.app().db, [&](db::Connection& conn) {
        modrinth::remove_scoped(conn, id, ctx.world, kDatapack, ctx.kind, c.get<std::string>("filename"));
    });
    return nullptr;
}

json::Value import_world_datapack(Call& c) {
    ensure_world_writable(*c.launcher, c.get<int64_t>("instanceId"));
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    // The command's value is whatever import_datapack returns.
    return worlds::import_datapack(inst.dir, c.get<std::string>("world"), c.get<std::string>("source"), inst.game);
}

json::Value activate_staged_datapack(Call& c) {
    ensure_world_writable(*c.launcher, c.get<int64_t>("instanceId"));
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    worlds::activate_staged(inst.dir, c.get<std::string>("world"), c.get<std::string>("filename"));
    return nullptr;
}

// Opening the folder changes nothing, so no writable check is made. The path comes from
// create_datapacks_dir, as in world_ctx, and its native text goes through utf8::lossy before it
// reaches the opener.
json::Value open_world_datapacks(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    auto datapacks = worlds::create_datapacks_dir(inst.dir, c.get<std::string>("world"));
    files::open_with(c.opener(), utf8::lossy(datapacks.native()));
    return nullptr;
}

json::Value world_datapack_plan(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    worlds::world_dir(inst.dir, c.get<std::string>("world"));
    const auto& project = c.get<std::string>("project");
    auto candidates = modrinth::install_versions(c.app(), kDatapack, project, inst.loader, inst.game);
    const modrinth::Version* root = nullptr;
    // A requested versionId counts only if it is among the candidates for this instance's loader
    // and game. An id absent from that list leaves root null, and pick_best chooses instead.
    if (auto wanted = c.opt<std::string>("versionId")) {
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const modrinth::Version& v) { return v.id == *wanted; });
        if (it != candidates.end()) root = &*it;
    }
    // A build the instance cannot take falls back to the best one it can.
    if (!root) root = modrinth::pick_best(candidates);
    // Reached when neither the requested id nor pick_best gives a build.
    if (!root) throw Error(fmt::format("no datapack build of {} for Minecraft {}", project, inst.game));
    // The root's own kind, when it has one, is the fallback handed to resolve; a root without a
    // kind falls back to datapack.
    auto fallback = modrinth::version_kind(*root).value_or(kDatapack);
    return modrinth::versions_to_value(modrinth::resolve(c.app(), *root, inst.loader, inst.game, fallback));
}

json::Value install_world_datapack(Call& c) {
    ensure_world_writable(*c.launcher, c.get<int64_t>("instanceId"));
    const int64_t id = c.get<int64_t>("instanceId");
    auto inst = instances::instance_ctx(c.app(), id);
    // This body does not go through world_ctx, so it repeats the version check itself.
    if (!worlds::supports_datapacks(inst.game)) {
        throw Error(fmt::format("Minecraft {} does not support datapacks", inst.game));
    }
    const auto& world = c.get<std::string>("world");
    worlds::world_dir(inst.dir, world);
    const auto& versions = c.get<std::vector<modrinth::Version>>("versions");
    // Files and records go to the instance; no "install:done" follows.
    auto names =
        modrinth::install_typed(c.app(), fetch::progress_events(c.events()), id, inst.dir, versions, kDatapack);
    // Kind comes from content_kind, then from version_kind. With neither, the last entry counts as
    // a datapack and the others as mods. For versions [A, B] with no kinds, A is skipped as a mod,
    // and activate_staged is called with B's primary file name.
    for (size_t i = 0; i < versions.size(); ++i) {
        const auto& v = versions[i];
        // The kind the install gave it: the root without one went in as a datapack.
        auto kind = v.content_kind ? v.content_kind : modrinth::version_kind(v);
        if (kind.value_or(i + 1 == versions.size() ? kDatapack : modrinth::Kind::Mod) != kDatapack) continue;
        if (const auto* file = modrinth::primary_file(v)) worlds::activate_staged(inst.dir, world, file->filename);
    }
    // The answer is the list of names install_typed returned.
    return json::to_value(names);
}

}  // namespace launcher_lib::commands
