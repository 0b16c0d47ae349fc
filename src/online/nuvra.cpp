/*
 * Keeps the one signed-in session and talks to the sign-in service. The session is row 1 of
 * nuvra_session with its token column left empty, and the token itself goes to the keyring under
 * session_key(). stored_token still reads a token left in that column and moves it into the
 * keyring. Every service call builds its request with request(), so each has auth_url() as its
 * base and the same timeout, sends it through online::send, and reads a body only for a 2xx
 * answer.
 */
#include "online/nuvra.hpp"

#include <mutex>

#include "base/utf8.hpp"
#include "online/online.hpp"

namespace launcher_lib::nuvra {

namespace {

// Each request to the service gives up after 20 seconds.
constexpr std::chrono::milliseconds kAuthTimeout{20000};
// The label the keyring stores with the session secret.
constexpr std::string_view kLabel = "Nuvra Launcher: Nuvra account session";

online::Steps steps(std::string sending) { return {"building the auth client", std::move(sending)}; }

// Each path used here begins with "/" and is appended to auth_url() unchanged.
online::Request request(std::string method, const std::string& path) {
    online::Request r;
    r.method = std::move(method);
    r.url = auth_url() + path;
    r.timeout = kAuthTimeout;
    return r;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

// ---- the session ----

secrets::Key session_key() { return {"nuvra-session", "", ""}; }

// Trims Unicode white space at both ends: "  Ann " gives "Ann", while "   " or an empty text gives
// none.
std::optional<std::string> some_if_filled(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = utf8::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> stored_token(const db::Shared& db, secrets::Keyring& keyring) {
    auto serial = keyring.serial();
    auto column = db::locked(db, [](db::Connection& conn) -> std::optional<std::string> {
        auto st = conn.prepare("SELECT token FROM nuvra_session WHERE id = 1");
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
    if (!column) return std::nullopt;
    // An empty column means the token lives in the keyring, as save() writes it.
    if (column->empty()) return keyring.find(session_key());
    // A row written before tokens went to the secret store: move the token there when it takes it.
    if (keyring.keep_in_store(session_key(), std::string(kLabel), *column)) {
        db::locked(db, [&](db::Connection& conn) {
            // The update also matches the old token, so a save that replaced the row in between is
            // not wiped.
            conn.prepare("UPDATE nuvra_session SET token = '' WHERE id = 1 AND token = ?1").bind(1, *column).run();
        });
    }
    return column;
}

std::optional<Account> stored_account(const db::Shared& db) {
    return db::locked(db, [](db::Connection& conn) -> std::optional<Account> {
        auto st = conn.prepare("SELECT user_id, name, email FROM nuvra_session WHERE id = 1");
        if (!st.step()) return std::nullopt;
        return Account{st.text(0), some_if_filled(st.opt_text(1)), some_if_filled(st.opt_text(2))};
    });
}

void save(const db::Shared& db, secrets::Keyring& keyring, const std::string& token, const Account& account) {
    auto serial = keyring.serial();
    db::locked(db, [&](db::Connection& conn) {
        // The upsert overwrites every column of row 1 with the new account and an empty token;
        // saved_at is Unix seconds from SQLite's clock.
        conn.prepare(
                "INSERT INTO nuvra_session (id, token, user_id, name, email, saved_at) "
                "VALUES (1, '', ?1, ?2, ?3, strftime('%s','now')) "
                "ON CONFLICT(id) DO UPDATE SET token = excluded.token, user_id = excluded.user_id, "
                "name = excluded.name, email = excluded.email, saved_at = excluded.saved_at")
            .bind(1, account.user_id)
            .bind(2, account.name)
            .bind(3, account.email)
            .run();
    });
    // The token goes to the keyring only after the row is written, so the column never holds it.
    keyring.keep(session_key(), std::string(kLabel), token);
}

void clear(const db::Shared& db, secrets::Keyring& keyring) {
    auto serial = keyring.serial();
    // Deletes every row, not only row 1, and then drops the secret.
    db::locked(db, [](db::Connection& conn) { conn.prepare("DELETE FROM nuvra_session").run(); });
    keyring.drop(session_key());
}

// ---- the sign-in service ----

std::string auth_url() { return online::base_from_env("NUVRA_AUTH_URL", NUVRA_AUTH_BASE); }

json::Value start_body(std::string_view client_name, const std::optional<std::string>& device_name) {
    json::Value body = json::Value::object();
    body["clientName"] = std::string(client_name);
    if (auto name = some_if_filled(device_name)) body["deviceName"] = *name;
    return body;
}

StartedWire start(const std::optional<std::string>& device_name) {
    auto r = request("POST", "/device/start");
    r.json_body = json::dump(start_body("Nuvra Launcher", device_name));
    // The body is read only for a 2xx answer; any other status becomes an error naming it.
    r.wants_body = is_2xx;
    auto answer = online::send(r, steps("asking nuvra-auth to start a device authorization"));
    if (!is_2xx(answer.status)) {
        throw Error(fmt::format("nuvra-auth refused to start sign-in ({})", online::status_text(answer.status)));
    }
    return with_context("device start response", [&] { return json::from_text<StartedWire>(answer.read_body()); });
}

PollOutcome poll(const std::string& device_code) {
    auto r = request("POST", "/device/token");
    json::Value body = json::Value::object();
    body["deviceCode"] = device_code;
    r.json_body = json::dump(body);
    r.wants_body = is_2xx;
    auto answer = online::send(r, steps("polling for the device token"));
    // 429 means slow down, and it is checked before any body is read.
    if (answer.status == 429) return SlowDown{};
    if (!is_2xx(answer.status)) throw Error(fmt::format("nuvra-auth returned {}", online::status_text(answer.status)));
    auto wire = with_context("device token response", [&] { return json::from_text<PollWire>(answer.read_body()); });
    if (wire.status == "denied") return Denied{};
    if (wire.status == "expired") return Expired{};
    if (wire.status == "slow_down") return SlowDown{};
    // An "approved" answer without a token, or any status not named here, counts as still pending,
    // so the caller keeps polling.
    if (wire.status == "approved" && wire.token) return Approved{*wire.token};
    return Pending{};
}

std::optional<Account> me(const std::string& token) {
    auto r = request("GET", "/api/auth/get-session");
    r.bearer = token;
    r.wants_body = is_2xx;
    auto answer = online::send(r, steps("asking nuvra-auth who this token belongs to"));
    // 401 means the service does not vouch for the token, which gives none rather than an error;
    // any other non-2xx status throws.
    if (answer.status == 401) return std::nullopt;
    if (!is_2xx(answer.status)) throw Error(fmt::format("nuvra-auth returned {}", online::status_text(answer.status)));
    std::optional<SessionWire> session;
    try {
        // Reading into an optional lets a null session reach the none check below instead of
        // failing.
        session = json::from_text<std::optional<SessionWire>>(answer.read_body());
    } catch (const Error&) {
        // An answer that cannot be read vouches for nothing.
        return std::nullopt;
    }
    if (!session) return std::nullopt;
    return Account{session->user.id, some_if_filled(session->user.name), some_if_filled(session->user.email)};
}

void sign_out_remote(const std::string& token) noexcept {
    try {
        auto r = request("POST", "/api/auth/sign-out");
        r.bearer = token;
        // No status wants a body, since only sending the request matters, and every failure is
        // swallowed below.
        r.wants_body = [](long) { return false; };
        online::send(r, steps("signing out of nuvra-auth"));
    } catch (...) {
        // The session goes here whatever the service says.
    }
}

}  // namespace launcher_lib::nuvra
