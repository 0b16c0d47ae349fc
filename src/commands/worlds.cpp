#include "base/utf8.hpp"
#include "catalogue/content.hpp"
#include "commands/bodies.hpp"
#include "core/files.hpp"
#include "core/instances.hpp"
#include "worlds/import.hpp"
#include "worlds/list.hpp"
#include "worlds/paths.hpp"

namespace launcher_lib::commands {

namespace {
const modrinth::Kind kDatapack = modrinth::Kind::Datapack;
}

WorldCtx world_ctx(const Launcher& launcher, int64_t instance_id, std::string_view world) {
    auto inst = instances::instance_ctx(*launcher.app, instance_id);
    if (!worlds::supports_datapacks(inst.game)) {
        throw Error(fmt::format("Minecraft {} does not support datapacks", inst.game));
    }
    auto datapacks = worlds::create_datapacks_dir(inst.dir, world);
    return {datapacks.parent_path(), std::move(inst.game), worlds::metadata_kind(world)};
}

void ensure_world_writable(const Launcher& launcher) {
    std::lock_guard lk(launcher.game->lock);
    if (launcher.game->child || launcher.game->reserved) {
        throw Error("datapacks cannot be changed while Minecraft is running");
    }
}

json::Value list_worlds(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    return json::to_value(worlds::list(inst.dir, inst.game));
}

json::Value world_datapacks(Call& c) {
    const int64_t id = c.get<int64_t>("instanceId");
    auto ctx = world_ctx(*c.launcher, id, c.get<std::string>("world"));
    return json::to_value(db::locked(c.app().db, [&](db::Connection& conn) {
        return modrinth::installed_scoped(conn, id, ctx.world, kDatapack, ctx.kind);
    }));
}

json::Value set_world_datapack_enabled(Call& c) {
    ensure_world_writable(*c.launcher);
    auto ctx = world_ctx(*c.launcher, c.get<int64_t>("instanceId"), c.get<std::string>("world"));
    modrinth::set_enabled(ctx.world, kDatapack, c.get<std::string>("filename"), c.get<bool>("enabled"));
    return nullptr;
}

json::Value remove_world_datapack(Call& c) {
    ensure_world_writable(*c.launcher);
    const int64_t id = c.get<int64_t>("instanceId");
    auto ctx = world_ctx(*c.launcher, id, c.get<std::string>("world"));
    db::locked(c.app().db, [&](db::Connection& conn) {
        modrinth::remove_scoped(conn, id, ctx.world, kDatapack, ctx.kind, c.get<std::string>("filename"));
    });
    return nullptr;
}

json::Value import_world_datapack(Call& c) {
    ensure_world_writable(*c.launcher);
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    return worlds::import_datapack(inst.dir, c.get<std::string>("world"), c.get<std::string>("source"), inst.game);
}

json::Value activate_staged_datapack(Call& c) {
    ensure_world_writable(*c.launcher);
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    worlds::activate_staged(inst.dir, c.get<std::string>("world"), c.get<std::string>("filename"));
    return nullptr;
}

json::Value open_world_datapacks(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    auto datapacks = worlds::create_datapacks_dir(inst.dir, c.get<std::string>("world"));
    files::open_with(c.opener(), utf8::lossy(datapacks.native()));
    return nullptr;
}

}  // namespace launcher_lib::commands
