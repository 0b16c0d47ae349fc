// The client of the game-server API: the user's hosted servers, read and driven with the stored Nuvra
// token. Every request is a GET through `get` or the one power POST; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "accounts/secrets.hpp"
#include "base/json.hpp"
#include "core/db.hpp"
#include "online/online.hpp"

namespace launcher_lib::servers {

// Base address of the game-server API (see online::gs_url).
std::string gs_url();

// The answer's head of an authenticated GET of `path` with a wanted (2xx) status: signed in, sent,
// neither 401 nor another refusal. Its body is still to be read.
online::Answer get_answer(const db::Shared& db, secrets::Keyring& keyring, const std::string& path);

// The service's answer for `path` read as one T by the strict reading rules of the json layer.
template <class T>
T get(const db::Shared& db, secrets::Keyring& keyring, const std::string& path) {
    online::Answer answer = get_answer(db, keyring, path);
    return with_context("reading " + path, [&] { return json::from_text<T>(answer.read_body()); });
}

// ---- the server list ----

struct GameSummary {
    std::string name;
    std::optional<std::string> mod_loader;
    std::optional<std::string> map_edition;
    std::optional<std::string> image;
    std::optional<std::string> tag;
    bool operator==(const GameSummary&) const = default;
    static constexpr std::string_view json_name = "GameSummary";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("name", &GameSummary::name),
                          json::optional("modLoader", &GameSummary::mod_loader),
                          json::optional("mapEdition", &GameSummary::map_edition),
                          json::optional("image", &GameSummary::image), json::optional("tag", &GameSummary::tag)};
    }
};

struct PlanSummary {
    std::string title;
    uint64_t memory = 0;
    uint64_t disk = 0;
    uint64_t cpu = 0;
    bool operator==(const PlanSummary&) const = default;
    static constexpr std::string_view json_name = "PlanSummary";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("title", &PlanSummary::title),
                          json::defaulted("memory", &PlanSummary::memory), json::defaulted("disk", &PlanSummary::disk),
                          json::defaulted("cpu", &PlanSummary::cpu)};
    }
};

// A server as the service gives it; its own "modLoader" only counts towards "loader".
struct ServerWire {
    int64_t id = 0;
    std::optional<std::string> name;
    std::string status;
    std::optional<std::string> pelican_identifier;
    std::optional<std::string> mod_loader;
    std::optional<GameSummary> game;
    std::optional<PlanSummary> plan;
    static constexpr std::string_view json_name = "Server";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &ServerWire::id),
                          json::optional("name", &ServerWire::name),
                          json::defaulted("status", &ServerWire::status),
                          json::optional("pelicanIdentifier", &ServerWire::pelican_identifier),
                          json::optional("modLoader", &ServerWire::mod_loader),
                          json::optional("game", &ServerWire::game),
                          json::optional("plan", &ServerWire::plan)};
    }
};

// A server as the interface gets it: the service's fields and three worked out from them.
struct Server {
    int64_t id = 0;
    std::optional<std::string> name;
    std::string status;
    std::optional<std::string> pelican_identifier;
    std::optional<std::string> loader;
    bool joinable = false;
    std::optional<std::string> image;
    std::optional<GameSummary> game;
    std::optional<PlanSummary> plan;
    bool operator==(const Server&) const = default;
    static constexpr std::string_view json_name = "Server";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Server::id),
                          json::optional("name", &Server::name),
                          json::defaulted("status", &Server::status),
                          json::optional("pelicanIdentifier", &Server::pelican_identifier),
                          json::optional("loader", &Server::loader),
                          json::defaulted("joinable", &Server::joinable),
                          json::optional("image", &Server::image),
                          json::optional("game", &Server::game),
                          json::optional("plan", &Server::plan)};
    }
};

// "loader": the server's own mod loader, else the game's. "joinable": a game of the Java edition or
// with a mod loader. "image": the game's picture when it is an https address (trimmed).
Server with_derived(ServerWire wire);

// The user's servers, in the service's order (one request, at most 100).
std::vector<Server> list(const db::Shared& db, secrets::Keyring& keyring);

// ---- resources and power ----

struct UsageWire {
    uint64_t memory_bytes = 0;
    uint64_t memory_limit_bytes = 0;
    double cpu_absolute = 0;
    uint64_t disk_bytes = 0;
    uint64_t uptime = 0;
    static constexpr std::string_view json_name = "UsageWire";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("memory_bytes", &UsageWire::memory_bytes),
                          json::defaulted("memory_limit_bytes", &UsageWire::memory_limit_bytes),
                          json::defaulted("cpu_absolute", &UsageWire::cpu_absolute),
                          json::defaulted("disk_bytes", &UsageWire::disk_bytes),
                          json::defaulted("uptime", &UsageWire::uptime)};
    }
};

struct ResourcesWire {
    std::string current_state;
    bool is_suspended = false;
    UsageWire resources;
    static constexpr std::string_view json_name = "ResourcesWire";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("current_state", &ResourcesWire::current_state),
                          json::defaulted("is_suspended", &ResourcesWire::is_suspended),
                          json::defaulted("resources", &ResourcesWire::resources)};
    }
};

// A server's state and usage, flattened; units as the service gives them.
struct Resources {
    std::string state;
    bool is_suspended = false;
    uint64_t memory_bytes = 0;
    uint64_t memory_limit_bytes = 0;
    double cpu_absolute = 0;
    uint64_t disk_bytes = 0;
    uint64_t uptime = 0;
    bool operator==(const Resources&) const = default;
    static constexpr std::string_view json_name = "Resources";
    static constexpr auto json_fields() {
        return std::tuple{json::required("state", &Resources::state),
                          json::required("is_suspended", &Resources::is_suspended),
                          json::required("memory_bytes", &Resources::memory_bytes),
                          json::required("memory_limit_bytes", &Resources::memory_limit_bytes),
                          json::required("cpu_absolute", &Resources::cpu_absolute),
                          json::required("disk_bytes", &Resources::disk_bytes),
                          json::required("uptime", &Resources::uptime)};
    }
};

Resources resources(const db::Shared& db, secrets::Keyring& keyring, int64_t id);

// Sends one of "start", "stop", "restart", "kill" to the server; any other word fails before
// anything else happens. The service's answer body is not read.
void power(const db::Shared& db, secrets::Keyring& keyring, int64_t id, const std::string& signal);

}  // namespace launcher_lib::servers
