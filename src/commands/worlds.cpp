#include "commands/bodies.hpp"
#include "core/instances.hpp"
#include "worlds/list.hpp"
#include "worlds/paths.hpp"

namespace launcher_lib::commands {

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

}  // namespace launcher_lib::commands
