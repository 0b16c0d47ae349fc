/*
 * Turns account origins into text and back, derives offline identities, checks user names, and
 * keeps accounts in a database table whose tokens live in a secret store, except for offline
 * accounts, whose token stays in the row. list reads rows under the database lock, then fills each
 * token from the row, the keyring or "0", moving any row token of a non-offline account into the
 * keyring. save upserts the row before handing the token to the keyring; forget collects keys and
 * deletes rows in one lock hold before dropping secrets. Requests to authentication servers refuse
 * plain http except to loopback hosts, and their redirects are held to the same rule.
 */
#include "accounts/auth.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"

namespace launcher_lib::auth {

// ---- kinds ----

std::string_view origin_text(Origin origin) {
    // Offline, and any value outside the enumerators, gives "offline".
    switch (origin) {
        case Origin::cached:
            return "cached";
        case Origin::live:
            return "live";
        case Origin::yggdrasil:
            return "yggdrasil";
        case Origin::offline:
            break;
    }
    return "offline";
}

// Unknown or empty text reads as offline, so a row of an unknown kind gets no secret lookup in
// list or forget.
Origin origin_of(std::string_view text) {
    if (text == "yggdrasil") return Origin::yggdrasil;
    if (text == "cached") return Origin::cached;
    if (text == "live") return Origin::live;
    return Origin::offline;
}

json::Value json_write(Origin origin) { return json::Value(std::string(origin_text(origin))); }

void json_read(json::Cursor& c, Origin& origin) {
    std::string text;
    json::read(c, text);
    origin = origin_of(text);
}

// ---- identities and names ----

namespace {

// "{}-{}-{}-{}-{}" over 32 characters cut at 8, 12, 16 and 20.
std::string with_dashes(std::string_view s) {
    // "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef"; callers
    // pass exactly 32 characters.
    return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4), s.substr(16, 4),
                       s.substr(20));
}

bool ascii_alnum_or_underscore(uint32_t cp) {
    return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Compares ASCII letters without case; all other bytes must be equal.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The MD5 of "OfflinePlayer:<name>" with the version nibble set to 3 and the variant bits to 10,
// as for a name-based version 3 UUID. The name is hashed as given, so "Steve" and "steve" get
// different ids.
std::string offline_uuid(std::string_view name) {
    digest::Hasher h(digest::Algorithm::md5);
    h.update(fmt::format("OfflinePlayer:{}", name));
    std::string b = h.bytes();
    b[6] = char((uint8_t(b[6]) & 0x0f) | 0x30);
    b[8] = char((uint8_t(b[8]) & 0x3f) | 0x80);
    return with_dashes(digest::to_hex(b));
}

// Only a 32-character id with no dash is split; anything else, such as an already dashed
// 36-character id, comes back unchanged.
std::string dashed(std::string_view id) {
    if (id.size() != 32 || id.find('-') != std::string_view::npos) return std::string(id);
    // A cut inside a multi-byte character (before a continuation byte) leaves the id as it is.
    for (size_t cut : {8, 12, 16, 20}) {
        if ((uint8_t(id[cut]) & 0xC0) == 0x80) return std::string(id);
    }
    return with_dashes(id);
}

// Counts code points, not bytes, so "é" counts once toward 3 to 16. The length is checked first,
// so a name that is too long and also holds a non-ASCII letter is refused for its length.
void valid_username(std::string_view name) {
    size_t count = 0;
    bool allowed = true;
    for (size_t i = 0; i < name.size();) {
        utf8::Char ch = utf8::next(name, i);
        allowed = allowed && ascii_alnum_or_underscore(ch.cp);
        ++count;
        i += ch.len;
    }
    if (count < 3 || count > 16) throw Error("A name is 3 to 16 characters.");
    if (!allowed) throw Error("Only letters, numbers and underscores.");
}

int64_t now() { return unix_seconds(std::chrono::system_clock::now()); }

// Times before the epoch clamp to 0.
int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// No server is set, and token "0" is what list also gives accounts with no stored token.
Account offline(std::string_view name) {
    Account a;
    a.username = std::string(name);
    a.uuid = offline_uuid(name);
    a.token = "0";
    a.kind = Origin::offline;
    return a;
}

Account as_cached(Account account) {
    account.kind = Origin::cached;
    return account;
}

std::string trim_server(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::string(server);
}

// ---- the account store ----

namespace {

// Newest first; within one second the row added last.
constexpr std::string_view kListSql = R"sql(SELECT kind, username, uuid, token, expires_at, server
            FROM accounts ORDER BY added_at DESC, id DESC)sql";

// An account is identified by kind, user name and server. Saving it again replaces its uuid,
// token, expiry and added time, which moves it to the front of list. A missing server is bound as
// an empty string.
constexpr std::string_view kUpsertSql = R"sql(
    INSERT INTO accounts (kind, username, uuid, token, expires_at, server, added_at)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, strftime('%s','now'))
    ON CONFLICT(kind, username, server) DO UPDATE SET
        uuid       = excluded.uuid,
        token      = excluded.token,
        expires_at = excluded.expires_at,
        added_at   = excluded.added_at)sql";

// Shared by the select and the delete in forget so both touch the same rows; the user name matches
// without ASCII case, the server only exactly.
constexpr std::string_view kForgetWhere = " FROM accounts WHERE username = ?1 COLLATE NOCASE AND server = ?2";

// A stored row as read, before its token is looked up.
struct Row {
    Account account;
    secrets::Key key;                   // kind, user name and server exactly as in the row
    std::optional<std::string> column;  // the `token` column
};

// Label passed to the keyring; the server part appears only when there is one.
std::string label_of(const secrets::Key& key) {
    if (key.server.empty()) return fmt::format("Nuvra Launcher: {} account {}", key.kind, key.username);
    return fmt::format("Nuvra Launcher: {} account {} on {}", key.kind, key.username, key.server);
}

// An absent server becomes "", matching how rows store it, so save and list derive the same key.
secrets::Key key_of(const Account& account) {
    return {std::string(origin_text(account.kind)), account.username, account.server.value_or("")};
}

// One row, or none when a column does not hold what it must.
std::optional<Row> read_row(const db::Statement& st) {
    // Kind, user name and uuid must be text, the token null or text, the expiry null or integer. A
    // server that is not text counts as none. A row failing these checks is skipped by read_rows.
    if (st.type(0) != SQLITE_TEXT || st.type(1) != SQLITE_TEXT || st.type(2) != SQLITE_TEXT) return std::nullopt;
    if (!st.is_null(3) && st.type(3) != SQLITE_TEXT) return std::nullopt;
    if (!st.is_null(4) && st.type(4) != SQLITE_INTEGER) return std::nullopt;
    Row row;
    row.key.kind = st.text(0);
    row.key.username = st.text(1);
    if (st.type(5) == SQLITE_TEXT) row.key.server = st.text(5);
    row.column = st.opt_text(3);
    row.account.kind = origin_of(row.key.kind);
    row.account.username = row.key.username;
    row.account.uuid = st.text(2);
    row.account.expires_at = st.opt_int64(4);
    if (!row.key.server.empty()) row.account.server = row.key.server;
    return row;
}

std::vector<Row> read_rows(db::Connection& conn) {
    auto st = conn.prepare(kListSql);
    std::vector<Row> rows;
    try {
        while (st.step()) {
            if (auto row = read_row(st)) rows.push_back(std::move(*row));
        }
    } catch (const Error& e) {
        // What was read before the failure is still the list.
        spdlog::debug("reading the accounts stopped early ({})", e.text());
    }
    return rows;
}

// Moves a token found in the row's column (an older build's) to the secret store; the column is
// cleared once the store holds it, and only while it still holds that token.
void move_to_store(const db::Shared& db, secrets::Keyring& keyring, const Row& row) {
    // When the store does not take the token, the column keeps it and the next list tries the move
    // again.
    if (!keyring.keep_in_store(row.key, label_of(row.key), *row.column)) return;
    try {
        db::locked(db, [&](db::Connection& conn) {
            // The token condition leaves the row alone if its column changed since it was read.
            auto st = conn.prepare(
                "UPDATE accounts SET token = NULL WHERE kind = ?1 AND username = ?2 AND server = ?3 AND token = ?4");
            st.bind(1, row.key.kind).bind(2, row.key.username).bind(3, row.key.server).bind(4, *row.column);
            st.run();
        });
    } catch (const Error& e) {
        // Only logged: the token is in both places and the account still lists.
        spdlog::warn("the secret store holds an account's token, but its column was not cleared ({})", e.text());
    }
}

}  // namespace

// Rows are read in one lock hold, and tokens are resolved after it. The row's column comes first,
// then the keyring for non-offline accounts, else "0"; an offline row with a null token therefore
// lists with "0".
std::vector<Account> list(const db::Shared& db, secrets::Keyring& keyring) {
    auto serial = keyring.serial();
    std::vector<Row> rows = db::locked(db, read_rows);
    std::vector<Account> out;
    out.reserve(rows.size());
    for (Row& row : rows) {
        bool offline = row.account.kind == Origin::offline;
        if (row.column) {
            row.account.token = *row.column;
            // The account is returned with the column's token whether or not the move succeeds.
            if (!offline) move_to_store(db, keyring, row);
        } else if (auto secret = offline ? std::nullopt : keyring.find(row.key)) {
            row.account.token = std::move(*secret);
        } else {
            row.account.token = "0";
        }
        out.push_back(std::move(row.account));
    }
    return out;
}

// Offline tokens are written into the row; other kinds store NULL there and hand the token to the
// keyring only after the row is written.
void save(const db::Shared& db, secrets::Keyring& keyring, const Account& account) {
    auto serial = keyring.serial();
    bool offline = account.kind == Origin::offline;
    secrets::Key key = key_of(account);
    db::locked(db, [&](db::Connection& conn) {
        with_context("saving the account", [&] {
            auto st = conn.prepare(kUpsertSql);
            st.bind(1, key.kind).bind(2, account.username).bind(3, account.uuid);
            if (offline) {
                st.bind(4, account.token);
            } else {
                st.bind(4, nullptr);
            }
            st.bind(5, account.expires_at).bind(6, key.server);
            st.run();
        });
    });
    if (!offline) keyring.keep(key, label_of(key), account.token);
}

std::optional<Account> cached(const db::Shared& db, secrets::Keyring& keyring, std::string_view name,
                              const std::optional<std::string>& server) {
    std::optional<std::string> wanted;
    if (server) wanted = trim_server(*server);
    for (Account& a : list(db, keyring)) {
        if (!same_name(a.username, name)) continue;
        std::optional<std::string> stored;
        if (a.server) stored = trim_server(*a.server);
        if (stored == wanted) return std::move(a);
    }
    return std::nullopt;
}

// No server becomes "", the value rows saved without a server hold.
void forget(const db::Shared& db, secrets::Keyring& keyring, std::string_view username,
            const std::optional<std::string>& server) {
    auto serial = keyring.serial();
    std::string server_text = server ? trim_server(*server) : std::string();
    // The identities go first, in the same hold of the lock, so their secrets can follow the rows.
    std::vector<secrets::Key> with_secrets = db::locked(db, [&](db::Connection& conn) {
        std::vector<secrets::Key> keys;
        auto sel = conn.prepare(fmt::format("SELECT kind, username, server{}", kForgetWhere));
        sel.bind(1, username).bind(2, server_text);
        while (sel.step()) {
            // Offline rows and rows whose kind is not text are deleted below but have no secret to
            // drop.
            if (sel.type(0) != SQLITE_TEXT || origin_of(sel.text(0)) == Origin::offline) continue;
            keys.push_back({sel.text(0), sel.text(1), sel.text(2)});
        }
        auto del = conn.prepare(fmt::format("DELETE{}", kForgetWhere));
        del.bind(1, username).bind(2, server_text);
        del.run();
        return keys;
    });
    // Secrets are dropped only after their rows are gone, outside the lock.
    for (const auto& key : with_secrets) keyring.drop(key);
}

// Keyed by the trimmed server URL; a later call replaces the body and its time.
void store_metadata(db::Connection& conn, std::string_view server, std::string_view document) {
    with_context("caching yggdrasil metadata", [&] {
        auto st = conn.prepare(
            "INSERT INTO manifest_cache (url, body, fetched_at)\n"
            "VALUES (?1, ?2, strftime('%s','now'))\n"
            "ON CONFLICT(url) DO UPDATE SET body = excluded.body, fetched_at = excluded.fetched_at");
        st.bind(1, trim_server(server)).bind_blob(2, document);
        st.run();
    });
}

// No row gives none; a body that is not a blob is an error, not none.
std::optional<std::string> cached_metadata(db::Connection& conn, std::string_view server) {
    return with_context("reading cached yggdrasil metadata", [&]() -> std::optional<std::string> {
        auto st = conn.prepare("SELECT body FROM manifest_cache WHERE url = ?1");
        st.bind(1, trim_server(server));
        if (!st.step()) return std::nullopt;
        if (st.type(0) != SQLITE_BLOB) throw Error("the cached document is not a blob");
        return st.blob(0);
    });
}

// ---- authentication servers ----

namespace {

constexpr std::string_view kPlainHttpRefused = "plain http is refused for authentication servers";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

// The host of an http URL's authority, brackets of an IPv6 literal kept.
std::string_view host_of(std::string_view rest) {
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

bool loopback(std::string_view host) {
    std::string lower;
    for (char c : host) lower += ascii_lower(c);
    if (lower == "localhost" || lower == "[::1]") return true;
    if (!lower.starts_with("127.")) return false;
    return lower.find_first_not_of("0123456789.") == std::string::npos;
}

std::vector<std::string> json_headers() { return {"Content-Type: application/json"}; }

// A request to an authentication server, its redirects held to the rule of plain http: a password
// or token goes nowhere it could not be sent directly, and from an https server only to https.
http::Transfer::Options guarded(http::Transfer::Options options) {
    // Whether the first URL was https is captured once, and every redirect hop is checked against
    // it.
    bool from_https = starts_with_nocase(options.url, "https://");
    options.redirect_check = [from_https](const std::string& url) -> std::optional<std::string> {
        // After an https start, any non-https hop is refused, even to loopback. Otherwise each hop
        // passes refuse_plain_http, so an http loopback start may go to another loopback http URL
        // or to https. A returned text refuses the redirect; none allows it.
        if (from_https && !starts_with_nocase(url, "https://")) return std::string(kPlainHttpRefused);
        try {
            refuse_plain_http(url);
        } catch (const Error& e) {
            return e.text();
        }
        return std::nullopt;
    };
    return options;
}

// Sends the request and answers the status of the response head without reading the body: the
// transfer is dropped once a final status arrived. No head in time is an error.
long head_status(const http::Client& client, http::Transfer::Options options) {
    http::Multi multi(client);
    http::Transfer t(client);
    t.reset(std::move(options), [](std::string_view) { return false; });
    multi.add(t);
    // Declared after the multi and transfer, so it is destroyed before them and removes the
    // transfer on every exit, including early returns and throws.
    struct Detach {
        http::Multi& m;
        http::Transfer& t;
        ~Detach() { m.remove(t); }
    } detach{multi, t};
    // Redirects and interim answers are not the final head.
    auto final_status = [&] {
        long s = t.status();
        // 204 gives 204 and 401 gives 401, but 302 or 100 gives 0.
        return s >= 200 && (s < 300 || s >= 400) ? s : 0;
    };
    std::optional<http::Multi::Done> done;
    // The status is checked before and after each perform, so the loop returns as soon as a final
    // head exists even while the transfer runs. A zero from perform loops again without polling;
    // otherwise it polls for up to 100 ms.
    while (!(done = multi.next_done())) {
        if (final_status()) return t.status();
        if (multi.perform() == 0) continue;
        if (final_status()) return t.status();
        multi.poll(std::chrono::milliseconds(100));
    }
    // A redirect that was not followed brought no answer either.
    if (done->code == 0 || final_status()) return t.status();
    throw Error(t.error_text(done->code));
}

}  // namespace

void refuse_plain_http(std::string_view url) {
    // Only http URLs, in any case, are checked; every other scheme passes here.
    if (!starts_with_nocase(url, "http://")) return;
    if (loopback(host_of(url.substr(7)))) return;
    throw Error(std::string(kPlainHttpRefused));
}

Validation yggdrasil_validate(const http::Client& client, std::string_view server, std::string_view token) {
    std::string url = fmt::format("{}/authserver/validate", trim_server(server));
    try {
        refuse_plain_http(url);
        json::Value body = json::Value::object();
        body["accessToken"] = std::string(token);
        long status = head_status(client, guarded({.method = "POST",
                                                   .url = url,
                                                   .headers = json_headers(),
                                                   .body = json::dump(body),
                                                   .timeout = std::chrono::seconds(4)}));
        // Any 2xx is valid and any other final status invalid; a refused http URL, a failed or
        // timed-out transfer, or any other Error is unreachable.
        return http::is_success(status) ? Validation::Valid : Validation::Invalid;
    } catch (const Error& e) {
        spdlog::debug("yggdrasil unreachable: {}", e.text());
        return Validation::Unreachable;
    }
}

std::string fetch_metadata(const http::Client& client, std::string_view server) {
    std::string url = trim_server(server);
    refuse_plain_http(url);
    http::Response r = client.send(guarded({.url = url, .timeout = std::chrono::seconds(8)}));
    // A status outside 2xx throws with the URL and status text; otherwise the body is returned
    // unparsed.
    if (!http::is_success(r.status)) throw Error(fmt::format("{} answered {}", url, http::status_text(r.status)));
    return std::move(r.body);
}

Account yggdrasil_login(const http::Client& client, std::string_view server, std::string_view username,
                        std::string_view password, const LoginOptions& options) {
    std::string base = trim_server(server);
    std::string url = fmt::format("{}/authserver/authenticate", base);
    // A refused URL or failed transfer is thrown inside the context naming the URL.
    http::Response r = with_context(fmt::format("reaching {}", url), [&] {
        refuse_plain_http(url);
        Req req{std::string(username), std::string(password), {}};
        return client.send(guarded({.method = "POST",
                                    .url = url,
                                    .headers = json_headers(),
                                    .body = json::to_text(req),
                                    .timeout = options.timeout}));
    });
    // An errorMessage string from a JSON object body replaces the generic message; either way the
    // status text is added.
    if (!http::is_success(r.status)) {
        std::string message = "authentication failed";
        try {
            json::Value body = json::parse(r.body);
            if (body.is_object() && body.contains("errorMessage") && body["errorMessage"].is_string())
                message = body["errorMessage"].get<std::string>();
        } catch (const Error&) {
            // Not JSON: the generic message.
        }
        throw Error(fmt::format("{} ({})", message, http::status_text(r.status)));
    }
    Res res = with_context("parsing the authentication response", [&] { return json::from_text<Res>(r.body); });
    if (!res.selected_profile) throw Error("that account has no player profile selected");
    Account account;
    // Expiry comes from the caller's clock plus a fixed lifetime, not from the server. The trimmed
    // base is stored so that cached and forget compare servers the same way.
    account.expires_at = options.clock() + kSessionLifetime;
    account.username = std::move(res.selected_profile->name);
    account.uuid = dashed(res.selected_profile->id);
    account.token = std::move(res.access_token);
    account.server = std::move(base);
    account.kind = Origin::yggdrasil;
    return account;
}

}  // namespace launcher_lib::auth
