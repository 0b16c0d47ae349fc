/*
 * Commands that list, create and delete instances and reach into an instance's files, each
 * forwarding its arguments to the instances or files code.
 */
#include "commands/bodies.hpp"
#include "core/files.hpp"
#include "core/instances.hpp"

namespace launcher_lib::commands {

json::Value list_instances(Call& c) { return json::to_value(instances::list_instances(c.app())); }

json::Value create_instance(Call& c) {
    return json::to_value(instances::create_instance(c.app(), c.get<std::string>("name"), c.get<std::string>("game"),
                                                     c.get<std::string>("loader"),
                                                     c.opt<std::string>("loaderVersion")));
}

json::Value delete_instance(Call& c) {
    instances::delete_instance(c.app(), c.get<int64_t>("id"));
    return nullptr;
}

json::Value instance_files(Call& c) {
    return json::to_value(files::instance_files(c.app(), c.get<int64_t>("id"), c.get<std::string>("path")));
}

json::Value instance_file_tail(Call& c) {
    // The tail is returned as the JSON value that the files code builds, without conversion.
    return files::instance_file_tail(c.app(), c.get<int64_t>("id"), c.get<std::string>("path"));
}

json::Value open_instance_path(Call& c) {
    // c.opener() throws when the shell provides no opener, so both open commands fail with that
    // error instead of silently opening nothing.
    files::open_instance_path(c.app(), c.opener(), c.get<int64_t>("id"), c.get<std::string>("path"));
    return nullptr;
}

json::Value open_url(Call& c) {
    files::open_url(c.opener(), c.get<std::string>("url"));
    return nullptr;
}

}  // namespace launcher_lib::commands
