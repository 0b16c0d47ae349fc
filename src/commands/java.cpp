/*
 * Commands that report Java executables to the interface as JavaSummary records. They list what
 * java::detect finds under the runtimes folder of the app root, probe one given path, and
 * provision a runtime for a major version.
 */
#include "install/java.hpp"

#include "app.hpp"
#include "base/utf8.hpp"
#include "commands/bodies.hpp"

namespace launcher_lib::commands {

// What the interface sees of a Java executable.
struct JavaSummary {
    std::string path;
    uint32_t major = 0;
    std::string banner;
    static constexpr std::string_view json_name = "JavaSummary";
    static constexpr auto json_fields() {
        return std::tuple{json::required("path", &JavaSummary::path), json::required("major", &JavaSummary::major),
                          json::required("banner", &JavaSummary::banner)};
    }

    // The path is converted lossily to UTF-8, so a path with invalid bytes still serialises.
    static JavaSummary of(const java::JavaInstall& j) { return {utf8::lossy(j.path.native()), j.major, j.banner}; }
};

json::Value list_java(Call& c) {
    json::Value out = json::Value::array();
    for (const auto& j : java::detect({c.app().root / "runtimes"})) out.push_back(json::to_value(JavaSummary::of(j)));
    return out;
}

json::Value probe_java(Call& c) {
    auto probed = java::probe(std::filesystem::path(c.get<std::string>("path")));
    // A path that does not probe as Java gives null, not an error.
    return probed ? json::to_value(JavaSummary::of(*probed)) : json::Value();
}

json::Value provision_java(Call& c) {
    uint32_t major = c.get<uint32_t>("major");
    auto component = java::component_for(major);
    // A major version with no known runtime component fails before anything is provisioned.
    if (!component) throw Error(fmt::format("no runtime is published for Java {}", major));
    auto probed = java::probe(java::provision(c.app(), *component));
    if (!probed) throw Error("the runtime does not run");
    return json::to_value(JavaSummary::of(*probed));
}

}  // namespace launcher_lib::commands
