// Usage events: a few named events sent to the maker's usage-event service when the user allows it.
// Each event is sent once, in the background, and never waited for; nothing is queued or retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "base/json.hpp"

namespace launcher_lib::analytics {

inline constexpr std::string_view kUserAgent = "nuvra-launcher/" NUVRA_VERSION " (X11; Linux x86_64)";

// Where events go: the service's base address (no trailing "/") and the launcher's site identifier.
struct Target {
    std::string host;
    std::string website;
};

// The compiled-in configuration document: {"host": ..., "website": ...}.
std::string builtin_config();

// The target a configuration document names; none when it does not read, a key is not text, either
// value is empty, or the host is not https (plain http only to a loopback host).
std::optional<Target> read_config(std::string_view document);

// A new install identifier: 32 lowercase hexadecimal digits from the time and a per-run value.
std::string new_install_id();

// The request body: {"payload": {"data", "hostname", "name", "url", "website"}, "type": "event"},
// every object's keys in ascending byte order, compact.
std::string request_body(const std::string& website, std::string_view name, const json::Value& data);

// Sends one event and waits for the answer (10 s at most), discarding whatever comes back.
void dispatch(const std::string& website, const std::string& name, const std::string& host, const json::Value& data);

// Decides whether an event goes out, completes its data ("install", "app_version" added to an object)
// and starts sending it on a thread of its own. Never fails, never waits for the network.
void track(const App& app, std::string_view name, json::Value data);
void track(const App& app, std::string_view name, json::Value data, std::string_view config_document);

// The `track_event` command: absent or null data stands for an empty object. Answers null at once.
json::Value track_event(const App& app, std::string_view name, std::optional<json::Value> data);
json::Value track_event(const App& app, std::string_view name, std::optional<json::Value> data,
                        std::string_view config_document);

}  // namespace launcher_lib::analytics
