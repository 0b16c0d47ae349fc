/*
 * Talks to the game-server API for the signed-in account. Each request is built by authed with the
 * stored token, sent through online::send or send_all, and checked by check_status. Its body is
 * then parsed into wire types, which with_derived, flattened and the helpers at the end turn into
 * what callers use. detail sends the resources, network, startup and query requests side by side
 * through get_answers and keeps whichever pieces succeed. pick, friendly, configured, game_version
 * and plain work only on data that is already parsed.
 */
#include "online/servers.hpp"

#include "base/utf8.hpp"
#include "online/nuvra.hpp"

namespace launcher_lib::servers {

namespace {

// The total limit of each request here, unless a TimeLimit overrides it.
constexpr std::chrono::milliseconds kTimeout{20000};
constexpr std::string_view kBuilding = "building the game-server client";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// A request to the API carrying the stored token; nothing is sent when signed out.
online::Request authed(const db::Shared& db, secrets::Keyring& keyring, std::string method, std::string url) {
    online::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = kTimeout;
    // Only a 2xx body is read; a 401 or another refusal ends at the body's first byte, since
    // check_status needs only the status.
    r.wants_body = is_2xx;
    r.bearer = nuvra::stored_token(db, keyring);
    // Thrown before anything is sent, when stored_token gives no token.
    if (!r.bearer) throw Error("sign in to your Nuvra account first");
    return r;
}

// The statuses every request treats alike: 401 is an expired session, anything else outside 2xx a
// refusal named by its status.
void check_status(long status) {
    // 401 is checked before the 2xx range, so an expired session gets its own message instead of
    // the generic refusal.
    if (status == 401) throw Error("your Nuvra session has expired -- sign in again");
    if (!is_2xx(status)) throw Error(fmt::format("the game-server API returned {}", online::status_text(status)));
}

Resources flattened(ResourcesWire w) {
    // Lifts the nested resources object into the flat Resources in the aggregate's member order;
    // current_state is moved, and the rest is copied.
    return Resources{
        std::move(w.current_state), w.is_suspended,         w.resources.memory_bytes, w.resources.memory_limit_bytes,
        w.resources.cpu_absolute,   w.resources.disk_bytes, w.resources.uptime};
}

}  // namespace

std::string gs_url() { return online::gs_url(); }

online::Steps get_steps(const std::string& path) {
    // e.g. "/servers/7/query" gives the sending context "asking the game-server API for
    // /servers/7/query".
    return {std::string(kBuilding), "asking the game-server API for " + path};
}

online::Answer get_answer(const db::Shared& db, secrets::Keyring& keyring, const std::string& path) {
    // Throws on a sign-in, sending or status failure; a 2xx answer comes back with its body not
    // yet parsed.
    auto answer = online::send(authed(db, keyring, "GET", gs_url() + path), get_steps(path));
    check_status(answer.status);
    return answer;
}

std::vector<online::Outcome> get_answers(const db::Shared& db, secrets::Keyring& keyring,
                                         const std::vector<std::string>& paths) {
    // Signed out (or the token unreadable), a request fails before it is sent; the others still go.
    std::vector<online::Outcome> out(paths.size());
    std::vector<online::Sending> sendings;
    // sent[k] is the index in paths of sendings[k], used to put outcome k back in its place.
    std::vector<size_t> sent;
    for (size_t i = 0; i < paths.size(); ++i) {
        try {
            sendings.push_back({authed(db, keyring, "GET", gs_url() + paths[i]), get_steps(paths[i])});
            sent.push_back(i);
        } catch (...) {
            out[i].failure = current_error();
        }
    }
    // send_all keeps the order of sendings, so outcomes[k] belongs to paths[sent[k]].
    auto outcomes = online::send_all(sendings);
    for (size_t k = 0; k < sent.size(); ++k) {
        online::Outcome& o = outcomes[k];
        try {
            // Only answered requests are checked; a refused status replaces the answer with the
            // failure, so each outcome still holds just one of the two.
            if (o.answer) check_status(o.answer->status);
        } catch (...) {
            o.answer.reset();
            o.failure = current_error();
        }
        out[sent[k]] = std::move(o);
    }
    return out;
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
    // The server's own mod loader wins, and the game's loader fills in only when the server has
    // none.
    s.loader = std::move(wire.mod_loader);
    if (s.game) {
        if (!s.loader) s.loader = s.game->mod_loader;
        // Joinable when the game's map edition is "java" or the game names a mod loader; without a
        // game, it keeps its initial value.
        s.joinable = s.game->map_edition == "java" || s.game->mod_loader.has_value();
        if (s.game->image) {
            std::string_view trimmed = utf8::trim(*s.game->image);
            if (trimmed.starts_with("https://")) s.image = std::string(trimmed);
        }
    }
    return s;
}

std::vector<Server> list(const db::Shared& db, secrets::Keyring& keyring) {
    // Asks once with limit=100; no further pages are requested.
    auto wires = get<std::vector<ServerWire>>(db, keyring, "/servers?limit=100");
    std::vector<Server> out;
    out.reserve(wires.size());
    for (auto& w : wires) out.push_back(with_derived(std::move(w)));
    return out;
}

Resources resources(const db::Shared& db, secrets::Keyring& keyring, int64_t id) {
    return flattened(get<ResourcesWire>(db, keyring, fmt::format("/servers/{}/resources", id)));
}

void power(const db::Shared& db, secrets::Keyring& keyring, int64_t id, const std::string& signal) {
    // The signal is checked against the four accepted names before any token is read or anything
    // is sent.
    if (signal != "start" && signal != "stop" && signal != "restart" && signal != "kill") {
        throw Error(fmt::format("unknown power signal {}", signal));
    }
    auto r = authed(db, keyring, "POST", fmt::format("{}/servers/{}/power", gs_url(), id));
    json::Value body = json::Value::object();
    body["signal"] = signal;
    r.json_body = json::dump(body);
    // The answer's body is never read; only its status is checked.
    r.wants_body = [](long) { return false; };
    auto answer = online::send(r, {std::string(kBuilding), "sending the power signal"});
    check_status(answer.status);
}

// ---- detail and addresses ----

const Allocation& AllocationEnvelope::inner() const {
    // Either the allocation itself, or the one inside the wrapper's attributes.
    if (const auto* bare = std::get_if<Allocation>(&shape_)) return *bare;
    return std::get<Wrapped>(shape_).attributes;
}

void json_read(json::Cursor& c, AllocationEnvelope& out) {
    // Each shape is tried on the element's own text, so a key given twice still counts against it;
    // why a shape failed is not told.
    std::string text;
    // A text cursor hands over the element's raw text; any other cursor's value is dumped back to
    // text.
    if (auto* tc = dynamic_cast<json::TextCursor*>(&c)) {
        text = tc->raw_value();
    } else {
        text = json::dump(c.read_value());
    }
    try {
        // The bare shape is tried first, so a text that fits both shapes is read as bare.
        out = AllocationEnvelope(json::from_member_text<Allocation>(text));
        return;
    } catch (const Error&) {
    }
    try {
        out = AllocationEnvelope(json::from_member_text<Wrapped>(text));
        return;
    } catch (const Error&) {
    }
    // Reached only when both shapes failed; the cursor then fails with this fixed message.
    c.fail("data did not match any variant of untagged enum AllocationEnvelope");
}

namespace {

template <class T>
T read_answer(const online::Answer& answer, const std::string& path) {
    // Both the stored body failure and a parse error are thrown under the context "reading " +
    // path.
    return with_context("reading " + path, [&] { return json::from_text<T>(answer.read_body()); });
}

// e.g. id 7 and "network" give "/servers/7/network".
std::string path_of(int64_t id, std::string_view piece) { return fmt::format("/servers/{}/{}", id, piece); }

std::optional<std::string> read_address(const online::Answer& answer, const std::string& path) {
    // Each envelope is unwrapped, and pick chooses one address; an empty list gives nullopt.
    auto envelopes = read_answer<std::vector<AllocationEnvelope>>(answer, path);
    std::vector<Allocation> allocations;
    allocations.reserve(envelopes.size());
    for (const auto& e : envelopes) allocations.push_back(e.inner());
    return pick(allocations);
}

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

}  // namespace

std::optional<std::string> address(const db::Shared& db, secrets::Keyring& keyring, int64_t id) {
    const std::string path = path_of(id, "network");
    return read_address(get_answer(db, keyring, path), path);
}

std::vector<StartupVariable> startup(const db::Shared& db, secrets::Keyring& keyring, int64_t id) {
    return get<std::vector<StartupVariable>>(db, keyring, path_of(id, "startup"));
}

Query query(const db::Shared& db, secrets::Keyring& keyring, int64_t id) {
    return get<Query>(db, keyring, path_of(id, "query"));
}

Subdomain subdomain(const db::Shared& db, secrets::Keyring& keyring, int64_t id) {
    return get<Subdomain>(db, keyring, path_of(id, "subdomain"));
}

std::optional<std::string> display_address(const db::Shared& db, secrets::Keyring& keyring, int64_t id,
                                           const std::optional<std::string>& connect) {
    try {
        // Any failure, of the subdomain request or of its reading, falls back to the connect
        // address, so the display address does not make detail fail.
        return friendly(connect, subdomain(db, keyring, id));
    } catch (...) {
        return connect;
    }
}

Detail detail(const db::Shared& db, secrets::Keyring& keyring, int64_t id) {
    const std::vector<std::string> paths = {path_of(id, "resources"), path_of(id, "network"), path_of(id, "startup"),
                                            path_of(id, "query")};
    // The four requests go out together, and outcomes[i] answers paths[i].
    auto outcomes = get_answers(db, keyring, paths);
    // Any piece but the network may fail unseen: its part of the detail stays empty.
    auto attempt = [&](size_t i, auto read) -> std::optional<decltype(read(outcomes[i].get()))> {
        try {
            return read(outcomes[i].get());
        } catch (...) {
            return std::nullopt;
        }
    };

    Detail d;
    d.res = attempt(0, [&](const online::Answer& a) { return flattened(read_answer<ResourcesWire>(a, paths[0])); });
    try {
        // The network piece alone has its failure kept, as text in d.error.
        d.connect_address = read_address(outcomes[1].get(), paths[1]);
    } catch (...) {
        d.error = current_error().text();
    }
    auto variables =
        attempt(2, [&](const online::Answer& a) { return read_answer<std::vector<StartupVariable>>(a, paths[2]); });
    auto live = attempt(3, [&](const online::Answer& a) { return read_answer<Query>(a, paths[3]); });

    // The configured MINECRAFT_VERSION comes first; only when it gives nothing is a version
    // guessed from the live query's version text.
    if (variables) d.game = configured(*variables);
    if (!d.game && live) d.game = game_version(live->version);
    // Live details are filled in only when the query succeeded and reports the server online, with
    // the MOTD reduced by plain.
    if (live && live->online) d.query = LiveQuery{true, live->version, plain(live->motd), live->players};
    // Sends a fifth request, for the subdomain, after the four above have finished.
    d.address = display_address(db, keyring, id, d.connect_address);
    return d;
}

std::optional<std::string> pick(const std::vector<Allocation>& allocations) {
    if (allocations.empty()) return std::nullopt;
    const Allocation* chosen = &allocations.front();
    for (const auto& a : allocations) {
        if (a.is_default) {
            chosen = &a;
            break;
        }
    }
    // A blank alias counts as none, so the ip is used; a non-blank alias is used untrimmed.
    const std::string& host = chosen->ip_alias && !blank(*chosen->ip_alias) ? *chosen->ip_alias : chosen->ip;
    return fmt::format("{}:{}", host, chosen->port);
}

// e.g. hostname " mc.example.org " with bare_hostname_works gives "mc.example.org"; without it,
// and with port 25570, it gives "mc.example.org:25570"; with neither, the connect address stays.
std::optional<std::string> friendly(const std::optional<std::string>& connect, const Subdomain& subdomain) {
    if (!subdomain.hostname) return connect;
    std::string_view host = utf8::trim(*subdomain.hostname);
    if (host.empty()) return connect;
    if (subdomain.bare_hostname_works) return std::string(host);
    if (subdomain.port) return fmt::format("{}:{}", host, *subdomain.port);
    return connect;
}

std::optional<std::string> configured(const std::vector<StartupVariable>& variables) {
    for (const auto& v : variables) {
        if (v.env_variable != "MINECRAFT_VERSION") continue;
        // The server value wins over the default even when blank, so a blank server value gives
        // nullopt rather than falling back.
        const auto& value = v.server_value ? v.server_value : v.default_value;
        // Only the first MINECRAFT_VERSION variable counts; a missing, blank or "latest" value
        // ends the search with nullopt.
        if (!value) return std::nullopt;
        std::string_view trimmed = utf8::trim(*value);
        if (trimmed.empty() || trimmed == "latest") return std::nullopt;
        return std::string(trimmed);
    }
    return std::nullopt;
}

// Scans for runs of digits and dots; a run counts when it holds a dot and, once trailing dots are
// dropped, has no ".." inside. The last such run wins: "Paper 1.20.4 (1.21)" gives "1.21".
std::optional<std::string> game_version(std::string_view text) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    std::optional<std::string> found;
    size_t i = 0;
    while (i < text.size()) {
        if (!digit(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        size_t dots = 0;
        while (end < text.size() && (digit(text[end]) || text[end] == '.')) {
            if (text[end] == '.') ++dots;
            ++end;
        }
        std::string_view run = text.substr(i, end - i);
        while (run.ends_with('.')) run.remove_suffix(1);
        if (dots > 0 && run.find("..") == std::string_view::npos) found = std::string(run);
        i = end;
    }
    return found;
}

std::string plain(std::string_view motd) {
    std::string out;
    size_t i = 0;
    while (i < motd.size()) {
        utf8::Char ch = utf8::next(motd, i);
        i += ch.len;
        if (ch.cp == 0xA7) {
            // A U+00A7 at the very end is dropped on its own.
            if (i < motd.size()) i += utf8::next(motd, i).len;
        } else if (utf8::is_space(ch.cp)) {
            if (!out.ends_with(' ')) out += ' ';
        } else {
            out.append(motd.substr(i - ch.len, ch.len));
        }
    }
    return std::string(utf8::trim(out));
}

}  // namespace launcher_lib::servers
