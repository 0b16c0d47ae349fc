#include "app.hpp"
#include "commands/bodies.hpp"
#include "install/resolve.hpp"

namespace launcher_lib::commands {

json::Value install(Call& c) {
    const Spec& spec = c.get<Spec>("spec");
    App& app = c.app();
    auto version = app.resolve(spec);
    auto report = app.install(spec, version, fetch::progress_events(c.events()));
    InstallDone done{report.cached, report.downloaded, report.bytes, {}};
    done.failures.reserve(report.failures.size());
    for (const auto& [url, error] : report.failures) done.failures.push_back(fmt::format("{}: {}", url, error));
    emit(c.events(), "install:done", done);
    return json::to_value(done);
}

json::Value is_installed(Call& c) { return install::is_installed(c.app(), c.get<Spec>("spec")); }

json::Value list_versions(Call& c) { return json::to_value(install::list_versions(c.app())); }

}  // namespace launcher_lib::commands
