// The logging configuration that game versions logging through log4j 2 are started with.
//
// The versions that ship log4j 2.0 to 2.14.1 resolve "${...}" lookups inside logged messages, so a
// chat message can make the game load code from another host; their documents name the publisher's
// fix under "logging"."client". The launcher starts every version whose document has that entry
// with a configuration of its own instead: the same plain lines the game prints by itself, message
// lookups switched off where log4j knows the switch, and no message that holds "${" logged at all
// (the one guard that every log4j 2 release honours).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "version/version.hpp"

namespace launcher_lib::launch {

// Whether the version's document names a client logging configuration ("logging"."client" present
// and not null).
bool wants_log_config(const version::Version& version);

// Where the configuration lives: "log4j2-client.xml" in the data root.
std::filesystem::path log_config_path(const std::filesystem::path& root);

// The configuration's text.
std::string_view log_config_text();

// Puts the configuration at log_config_path(root), readable by the game (mode 0644, whatever the
// umask or a file before it had), unless a regular file with this text and this mode is there
// already. What stands at the name is looked at without following a link and without waiting (a
// FIFO there never blocks the launch); a link, a folder however deep or anything else that is not a
// regular file is replaced, never written through. Fails with "writing {}" over the system's reason.
void ensure_log_config(const std::filesystem::path& root);

// The JVM arguments that start a game with the configuration at `file`.
std::vector<std::string> log_config_args(const std::filesystem::path& file);

}  // namespace launcher_lib::launch
