// The game's command line after the Java executable: JVM arguments, the main class, the game
// arguments and the server to join, built from an instance's effective version.
//
// Nothing here writes anything; the classpath only tests whether library files exist. The list
// holds the access token (see launch/options.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/spec.hpp"
#include "download/store.hpp"
#include "launch/options.hpp"
#include "version/version.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::launch {

// The jars of the game in order: each library the rules admit (natives-only ones left out), taken
// from `library_dir` under its Maven path when that file exists, else from the store when the file
// of its download is there, else left out; then the client jar when asked for (not checked for
// presence). Fails with "version {} has no client download" or "client jar is not a
// store-carried URL", and only when the client jar is asked for.
std::vector<std::filesystem::path> classpath(const version::Version& version, const store::Store& store,
                                             const version::Platform& platform, const version::Features& features,
                                             const std::optional<std::filesystem::path>& library_dir,
                                             bool include_client_jar);

// The texts of one list of version arguments: plain texts, and the values of rule-guarded objects
// whose rules allow (an unreadable rule list allows), each after substitute. Never fails.
std::vector<std::string> expand_args(const std::vector<json::Value>& values, const version::Platform& platform,
                                     const version::Features& features, const Placeholders& table);

// The arguments that make the game join `address`: none for an address of only white space;
// "--quickPlayMultiplayer" and the trimmed address when the version's game arguments mention quick
// play; "--server", host, "--port", digits when the text after the last ":" is all digits (a bare
// IPv6 address, with several ":" and no "]" before the last, stays whole); else "--server" and the
// trimmed address.
std::vector<std::string> join_args(const version::Version& version, std::string_view address);

// Whether a join address may go on the command line: after trimming it does not begin with "-"
// and holds only ASCII letters, digits and ".", "-", "_", ":", "[", "]". Only white space is fine
// (nothing is joined).
bool join_address_ok(std::string_view address);

// The whole argument list: the options' JVM arguments; the version's JVM arguments (for a legacy
// version: "-Djava.library.path={natives}", "-cp" and the classpath, not substituted); the main
// class; the game arguments ("minecraftArguments" split at white space, each piece then substituted,
// followed for a legacy version with "arguments" by its game entries); the server join. A version is
// legacy without "arguments", or with "minecraftArguments" and "arguments" whose JVM list has no
// entry that passes "${classpath}" (whatever its rules: a loader over an older game version, whose
// JVM entries then follow the legacy ones). Fails with "version {} has no mainClass", or for a legacy
// version without "minecraftArguments" with "version {} has no arguments".
std::vector<std::string> build_command(const version::Version& version, const version::Platform& platform,
                                       const LaunchOptions& options,
                                       const std::vector<std::filesystem::path>& classpath,
                                       const std::filesystem::path& natives_dir,
                                       const std::filesystem::path& assets_dir);

}  // namespace launcher_lib::launch

namespace launcher_lib::install {

// The argument list of an installed instance: its classpath from the store and its installer
// record ("forge-setup.json": libraries directory, extra entries last, the client jar only when
// the record keeps it), natives in the instance's "natives", assets in the data root's "assets".
// A version whose document names a client logging configuration also gets the launcher's own after
// the options' JVM arguments (launch/logging.hpp; the launch puts the file in place first).
// `library_dir` overrides the record's libraries directory.
std::vector<std::string> command_for(const App& app, const Spec& spec, const version::Version& version,
                                     const launch::LaunchOptions& options,
                                     const std::optional<std::filesystem::path>& library_dir = std::nullopt);

}  // namespace launcher_lib::install
