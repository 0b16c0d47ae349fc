#include "online/servers.hpp"

#include "base/utf8.hpp"
#include "online/nuvra.hpp"

namespace launcher_lib::servers {

namespace {

constexpr std::chrono::milliseconds kTimeout{20000};
constexpr std::string_view kBuilding = "building the game-server client";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// A request to the API carrying the stored token; nothing is sent when signed out.
online::Request authed(const db::Shared& db, secrets::Keyring& keyring, std::string method, std::string url) {
    online::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = kTimeout;
    r.wants_body = is_2xx;
    r.bearer = nuvra::stored_token(db, keyring);
    if (!r.bearer) throw Error("sign in to your Nuvra account first");
    return r;
}

// The statuses every request treats alike: 401 is an expired session, anything else outside 2xx a
// refusal named by its status.
void check_status(long status) {
    if (status == 401) throw Error("your Nuvra session has expired -- sign in again");
    if (!is_2xx(status)) throw Error(fmt::format("the game-server API returned {}", online::status_text(status)));
}

}  // namespace

std::string gs_url() { return online::gs_url(); }

online::Answer get_answer(const db::Shared& db, secrets::Keyring& keyring, const std::string& path) {
    auto r = authed(db, keyring, "GET", gs_url() + path);
    auto answer = online::send(r, {std::string(kBuilding), "asking the game-server API for " + path});
    check_status(answer.status);
    return answer;
}

Server with_derived(ServerWire wire) {
    Server s{wire.id,
             std::move(wire.name),
             std::move(wire.status),
             std::move(wire.pelican_identifier),
             std::nullopt,
             false,
             std::nullopt,
             std::move(wire.game),
             std::move(wire.plan)};
    s.loader = std::move(wire.mod_loader);
    if (s.game) {
        if (!s.loader) s.loader = s.game->mod_loader;
        s.joinable = s.game->map_edition == "java" || s.game->mod_loader.has_value();
        if (s.game->image) {
            std::string_view trimmed = utf8::trim(*s.game->image);
            if (trimmed.starts_with("https://")) s.image = std::string(trimmed);
        }
    }
    return s;
}

std::vector<Server> list(const db::Shared& db, secrets::Keyring& keyring) {
    auto wires = get<std::vector<ServerWire>>(db, keyring, "/servers?limit=100");
    std::vector<Server> out;
    out.reserve(wires.size());
    for (auto& w : wires) out.push_back(with_derived(std::move(w)));
    return out;
}

Resources resources(const db::Shared& db, secrets::Keyring& keyring, int64_t id) {
    auto w = get<ResourcesWire>(db, keyring, fmt::format("/servers/{}/resources", id));
    return Resources{
        std::move(w.current_state), w.is_suspended,         w.resources.memory_bytes, w.resources.memory_limit_bytes,
        w.resources.cpu_absolute,   w.resources.disk_bytes, w.resources.uptime};
}

void power(const db::Shared& db, secrets::Keyring& keyring, int64_t id, const std::string& signal) {
    if (signal != "start" && signal != "stop" && signal != "restart" && signal != "kill") {
        throw Error(fmt::format("unknown power signal {}", signal));
    }
    auto r = authed(db, keyring, "POST", fmt::format("{}/servers/{}/power", gs_url(), id));
    json::Value body = json::Value::object();
    body["signal"] = signal;
    r.json_body = json::dump(body);
    r.wants_body = [](long) { return false; };
    auto answer = online::send(r, {std::string(kBuilding), "sending the power signal"});
    check_status(answer.status);
}

}  // namespace launcher_lib::servers
