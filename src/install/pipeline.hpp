// The install pipeline: every file a resolved version needs in one download batch, then the loader
// stage, the shared asset tree and the natives. `App::install` is defined here.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "download/fetch.hpp"
#include "download/mirror.hpp"
#include "install/core.hpp"

namespace launcher_lib {
struct App;
struct Spec;
}  // namespace launcher_lib

namespace launcher_lib::install {

// The publisher's asset-object host (a build setting the mirror table carries).
inline const std::string kAssetBase = fmt::format("https://{}", mirror::hosts::assets);

// The URL of an asset object, or none unless the hash is 40 hexadecimal digits: the hash becomes part
// of a URL and of store and asset paths.
std::optional<std::string> asset_url(std::string_view hash);

// The instance of `spec` as it is now, for an install that begins: looked at before anything else.
InstanceSeen seen_instance(const App& app, const Spec& spec);

// Sends one stage of a loader install as progress ("bytes", "total_bytes" and "failed" 0). A stage
// the interface does not take changes nothing.
void send_stage(const fetch::ProgressFn& progress, std::string current, uint64_t done, uint64_t total);
// Sends that the install waits for another holder of what it needs next, saying what for.
void send_waiting(const fetch::ProgressFn& progress, std::string current);
// What a provision during the install calls when it waits for another layout of its runtime: it
// says so as progress.
std::function<void(std::string_view component)> runtime_wait_to(const fetch::ProgressFn& progress);

}  // namespace launcher_lib::install
