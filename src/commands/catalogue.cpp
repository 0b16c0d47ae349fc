/*
 * Turns interface calls into catalogue operations on Modrinth projects. Each body reads its
 * arguments from the Call and parses the kind with kind_of. Instance-bound commands first load the
 * instance context, so its loader, game and directory drive the query. Reads and changes of the
 * installed list run inside db::locked, while searches and version lookups run outside it.
 * Planning feeds installing: modrinth_plan resolves a chosen or best version into a list of
 * versions, and modrinth_install takes such a list back as its versions argument.
 */
#include "catalogue/builds.hpp"
#include "catalogue/content.hpp"
#include "catalogue/content_install.hpp"
#include "commands/bodies.hpp"
#include "core/instances.hpp"

namespace launcher_lib::commands {

// Maps the interface's kind text to a modrinth::Kind. Any text that parse rejects becomes an error
// naming that text, so every command taking a kind fails the same way.
modrinth::Kind kind_of(std::string_view text) {
    if (auto k = modrinth::Kind::parse(text)) return *k;
    throw Error(fmt::format("{} cannot be installed into an instance", text));
}

namespace {

// The search arguments both search commands share.
modrinth::SearchQuery search_args(Call& c, modrinth::Kind kind, std::string loader, std::string game) {
    return {kind,
            std::move(loader),
            std::move(game),
            c.get<std::string>("query"),
            c.get<std::string>("index"),
            c.get<std::vector<std::string>>("categories"),
            c.get<uint32_t>("limit"),
            c.get<uint32_t>("offset")};
}

}  // namespace

json::Value modrinth_search(Call& c) {
    // The instance first: with both wrong, its error is the answer.
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    auto kind = kind_of(c.get<std::string>("kind"));
    return json::to_value(modrinth::search(c.app(), search_args(c, kind, inst.loader, inst.game)));
}

// Unlike modrinth_search, no instance is needed here: the loader and game come straight from the
// arguments.
json::Value modrinth_discover(Call& c) {
    auto kind = kind_of(c.get<std::string>("kind"));
    return json::to_value(
        modrinth::search(c.app(), search_args(c, kind, c.get<std::string>("loader"), c.get<std::string>("game"))));
}

json::Value modrinth_categories(Call& c) {
    return json::to_value(modrinth::categories(c.app(), kind_of(c.get<std::string>("kind"))));
}

json::Value modrinth_loaders(Call& c) {
    return json::to_value(modrinth::loaders(c.app(), kind_of(c.get<std::string>("kind"))));
}

json::Value modrinth_game_versions(Call& c) { return json::to_value(modrinth::game_versions(c.app())); }

json::Value modrinth_project(Call& c) {
    return json::to_value(modrinth::project(c.app(), c.get<std::string>("project")));
}

json::Value modrinth_projects(Call& c) {
    return json::to_value(modrinth::projects(c.app(), c.get<std::vector<std::string>>("ids")));
}

json::Value modrinth_installed(Call& c) {
    const int64_t id = c.get<int64_t>("instanceId");
    auto inst = instances::instance_ctx(c.app(), id);
    // The kind is parsed inside the lock, after the instance lookup, so an unknown instance is
    // reported before a bad kind.
    auto list = db::locked(c.app().db, [&](db::Connection& conn) {
        auto kind = kind_of(c.get<std::string>("kind"));
        return modrinth::installed_scoped(conn, id, inst.dir, kind, kind.as_str());
    });
    return json::to_value(list);
}

json::Value modrinth_set_enabled(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    auto kind = kind_of(c.get<std::string>("kind"));
    modrinth::set_enabled(inst.dir, kind, c.get<std::string>("filename"), c.get<bool>("enabled"));
    return nullptr;
}

json::Value modrinth_remove(Call& c) {
    const int64_t id = c.get<int64_t>("instanceId");
    auto inst = instances::instance_ctx(c.app(), id);
    db::locked(c.app().db, [&](db::Connection& conn) {
        auto kind = kind_of(c.get<std::string>("kind"));
        modrinth::remove_scoped(conn, id, inst.dir, kind, kind.as_str(), c.get<std::string>("filename"));
    });
    return nullptr;
}

json::Value modrinth_shader_support(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    return modrinth::shader_support(inst.dir, inst.loader);
}

json::Value modrinth_versions(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    auto kind = kind_of(c.get<std::string>("kind"));
    return modrinth::versions_to_value(
        modrinth::versions(c.app(), kind, c.get<std::string>("project"), inst.loader, inst.game));
}

json::Value modrinth_project_versions(Call& c) {
    auto kind = kind_of(c.get<std::string>("kind"));
    return modrinth::versions_to_value(modrinth::install_versions(
        c.app(), kind, c.get<std::string>("project"), c.get<std::string>("loader"), c.get<std::string>("game")));
}

json::Value modrinth_plan(Call& c) {
    auto inst = instances::instance_ctx(c.app(), c.get<int64_t>("instanceId"));
    auto kind = kind_of(c.get<std::string>("kind"));
    const auto& project = c.get<std::string>("project");
    auto candidates = modrinth::install_versions(c.app(), kind, project, inst.loader, inst.game);
    const modrinth::Version* root = nullptr;
    // An asked-for version must be among the candidates already filtered for the instance's loader
    // and game. An id not among them leaves root null and ends in the error below, rather than
    // falling back to the best pick.
    if (auto wanted = c.opt<std::string>("versionId")) {
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const modrinth::Version& v) { return v.id == *wanted; });
        if (it != candidates.end()) root = &*it;
    } else {
        root = modrinth::pick_best(candidates);
    }
    if (!root) throw Error(fmt::format("no build of {} for {} {}", project, inst.loader, inst.game));
    // Dependencies are resolved under the kind the chosen version itself declares; the requested
    // kind is used only when the version declares none.
    auto fallback = modrinth::version_kind(*root).value_or(kind);
    return modrinth::versions_to_value(modrinth::resolve(c.app(), *root, inst.loader, inst.game, fallback));
}

json::Value modrinth_instance_fit(Call& c) {
    auto kind = kind_of(c.get<std::string>("kind"));
    const auto& project = c.get<std::string>("project");
    // Instances are read under one lock, which is released before the builds are fetched, so the
    // database is not held during that lookup. A second lock then covers the per-instance
    // installed lists.
    auto rows = db::locked(c.app().db, [](db::Connection& conn) { return instances::list(conn); });
    // One list of builds serves every instance; fit_for then judges it against each instance's own
    // loader, game and shader support.
    auto builds = modrinth::versions(c.app(), kind, project, "", "");
    auto fits = db::locked(c.app().db, [&](db::Connection& conn) {
        std::vector<InstanceFit> out;
        for (const auto& row : rows) {
            const auto dir = instances::instance_dir(c.app().root, row);
            const auto listed = modrinth::installed_scoped(conn, row.id, dir, kind, kind.as_str());
            const bool installed = std::any_of(listed.begin(), listed.end(),
                                               [&](const modrinth::Installed& e) { return e.project_id == project; });
            auto fit = modrinth::fit_for(kind, row.loader, row.game, modrinth::shader_support(dir, row.loader), builds);
            std::optional<std::string> reason;
            // A reason is sent only for a fit that is not ok, so the interface gets null
            // otherwise.
            if (fit.state != modrinth::Fit::State::ok) reason = fit.reason;
            out.push_back({row.id, row.name, row.game, row.loader, installed, std::string(fit.status()), reason});
        }
        return out;
    });
    return json::to_value(fits);
}

json::Value modrinth_install(Call& c) {
    const int64_t id = c.get<int64_t>("instanceId");
    auto inst = instances::instance_ctx(c.app(), id);
    auto kind = kind_of(c.get<std::string>("kind"));
    auto names = modrinth::install_typed(c.app(), fetch::progress_events(c.events()), id, inst.dir,
                                         c.get<std::vector<modrinth::Version>>("versions"), kind);
    // The count of names fills the downloaded field; cached and bytes are sent as zero, and no
    // failures are listed.
    emit(c.events(), "install:done", InstallDone{0, names.size(), 0, {}});
    return json::to_value(names);
}

}  // namespace launcher_lib::commands
