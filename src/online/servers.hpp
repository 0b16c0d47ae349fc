// The client of the game-server API: the user's hosted servers, read and driven with the stored Nuvra
// token. Every request is a GET through `get` or the one power POST; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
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

// ---- detail and addresses ----

struct Allocation {
    std::string ip;
    std::optional<std::string> ip_alias;
    uint16_t port = 0;
    bool is_default = false;
    bool operator==(const Allocation&) const = default;
    static constexpr std::string_view json_name = "Allocation";
    static constexpr auto json_fields() {
        return std::tuple{json::required("ip", &Allocation::ip), json::optional("ip_alias", &Allocation::ip_alias),
                          json::required("port", &Allocation::port),
                          json::defaulted("is_default", &Allocation::is_default)};
    }
};

// An allocation as the network answer holds it: bare, or wrapped under "attributes".
struct Wrapped {
    Allocation attributes;
    static constexpr std::string_view json_name = "Wrapped";
    static constexpr auto json_fields() { return std::tuple{json::required("attributes", &Wrapped::attributes)}; }
};

class AllocationEnvelope {
  public:
    AllocationEnvelope() = default;
    explicit AllocationEnvelope(Allocation bare) : shape_(std::move(bare)) {}
    explicit AllocationEnvelope(Wrapped wrapped) : shape_(std::move(wrapped)) {}
    const Allocation& inner() const;

  private:
    std::variant<Allocation, Wrapped> shape_;
};
// The bare shape first, then the wrapped one; neither fails with the untagged-enum text alone.
void json_read(json::Cursor& c, AllocationEnvelope& out);

struct Subdomain {
    std::optional<std::string> hostname;
    bool bare_hostname_works = false;
    std::optional<uint16_t> port;
    static constexpr std::string_view json_name = "Subdomain";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("hostname", &Subdomain::hostname),
                          json::defaulted("bareHostnameWorks", &Subdomain::bare_hostname_works),
                          json::optional("port", &Subdomain::port)};
    }
};

struct StartupVariable {
    std::string env_variable;
    std::optional<std::string> default_value;
    std::optional<std::string> server_value;
    static constexpr std::string_view json_name = "StartupVariable";
    static constexpr auto json_fields() {
        return std::tuple{json::required("env_variable", &StartupVariable::env_variable),
                          json::optional("default_value", &StartupVariable::default_value),
                          json::optional("server_value", &StartupVariable::server_value)};
    }
};

struct Players {
    uint32_t online = 0;
    uint32_t max = 0;
    bool operator==(const Players&) const = default;
    static constexpr std::string_view json_name = "Players";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("online", &Players::online), json::defaulted("max", &Players::max)};
    }
};

// The service's live query of the running game.
struct Query {
    bool online = false;
    std::string version;
    Players players;
    std::string motd;
    static constexpr std::string_view json_name = "Query";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("online", &Query::online), json::defaulted("version", &Query::version),
                          json::defaulted("players", &Query::players), json::defaulted("motd", &Query::motd)};
    }
};

// The live query as the detail shows it: only of a game that answered, its message without codes.
struct LiveQuery {
    bool online = true;
    std::string version;
    std::string motd;
    Players players;
    static constexpr std::string_view json_name = "LiveQuery";
    static constexpr auto json_fields() {
        return std::tuple{json::required("online", &LiveQuery::online), json::required("version", &LiveQuery::version),
                          json::required("motd", &LiveQuery::motd), json::required("players", &LiveQuery::players)};
    }
};

// One server's state, addresses, game version and live query, each empty when its request failed;
// "error" tells only why the network request failed.
struct Detail {
    std::optional<Resources> res;
    std::optional<std::string> address;
    std::optional<std::string> connect_address;
    std::optional<std::string> game;
    std::optional<LiveQuery> query;
    std::optional<std::string> error;
    static constexpr std::string_view json_name = "Detail";
    static constexpr auto json_fields() {
        return std::tuple{json::optional("res", &Detail::res),
                          json::optional("address", &Detail::address),
                          json::optional("connect_address", &Detail::connect_address),
                          json::optional("game", &Detail::game),
                          json::optional("query", &Detail::query),
                          json::optional("error", &Detail::error)};
    }
};

// The connect address ("host:port") of the server's allocations, none without one.
std::optional<std::string> address(const db::Shared& db, secrets::Keyring& keyring, int64_t id);
std::vector<StartupVariable> startup(const db::Shared& db, secrets::Keyring& keyring, int64_t id);
Query query(const db::Shared& db, secrets::Keyring& keyring, int64_t id);
Subdomain subdomain(const db::Shared& db, secrets::Keyring& keyring, int64_t id);

// The address to show: from the server's subdomain, else `connect` (also when asking for it failed).
std::optional<std::string> display_address(const db::Shared& db, secrets::Keyring& keyring, int64_t id,
                                           const std::optional<std::string>& connect);

// Resources, network, startup and query asked for at once, then the subdomain. Never fails.
Detail detail(const db::Shared& db, secrets::Keyring& keyring, int64_t id);

// The default allocation (else the first) as "host:port", its alias as the host when not blank.
std::optional<std::string> pick(const std::vector<Allocation>& allocations);
// The subdomain's host name (trimmed), alone or with its port as the flags say; else `connect`.
std::optional<std::string> friendly(const std::optional<std::string>& connect, const Subdomain& subdomain);
// The MINECRAFT_VERSION set on the server, trimmed; none when blank or "latest".
std::optional<std::string> configured(const std::vector<StartupVariable>& variables);
// The last dotted number in the text ("1.20.4" of "v1.20.4 (game 1.20.4)").
std::optional<std::string> game_version(std::string_view text);
// The message of the day without its formatting codes, each run of white space one space, trimmed.
std::string plain(std::string_view motd);

}  // namespace launcher_lib::servers
