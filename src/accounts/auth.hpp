// Game accounts: the account record, offline identities, the player-name rule, and the account
// store (rows in the launcher database, access tokens in the desktop secret store).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/secrets.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "core/db.hpp"

namespace launcher_lib::auth {

// The kind of an account.
enum class Origin { offline, cached, live, yggdrasil };

// "offline", "cached", "live", "yggdrasil".
std::string_view origin_text(Origin origin);
// Exactly "yggdrasil", "cached" or "live" (letter case included); any other text is offline.
Origin origin_of(std::string_view text);

// In JSON the kind is a plain string of its text, read by the same rule.
json::Value json_write(Origin origin);
void json_read(json::Cursor& c, Origin& origin);

// One game account.
struct Account {
    // Unix seconds until which a stored server session may be used while the server is unreachable.
    std::optional<int64_t> expires_at;
    std::string username;
    // The player UUID, 8-4-4-4-12.
    std::string uuid;
    // The access token; "0" for an offline account.
    std::string token;
    // The authentication server's base URL without trailing "/"; none for an offline account.
    std::optional<std::string> server;
    Origin kind = Origin::offline;

    bool operator==(const Account&) const = default;
};

// The UUID of an offline player: a name-based UUID of version 3 over MD5 of "OfflinePlayer:{name}".
std::string offline_uuid(std::string_view name);
// A 32-byte id without "-" in the 8-4-4-4-12 form; any other id unchanged.
std::string dashed(std::string_view id);
// Fails with "A name is 3 to 16 characters." or "Only letters, numbers and underscores.".
void valid_username(std::string_view name);
// Unix seconds now; 0 when the clock reads earlier than the epoch.
int64_t now();
// Whole Unix seconds of a time (fractions dropped); 0 for a time before the epoch.
int64_t unix_seconds(std::chrono::system_clock::time_point t);
// The offline account of a player name (kept exactly as given).
Account offline(std::string_view name);
// The same account with kind cached.
Account as_cached(Account account);
// A server base URL with every trailing "/" removed.
std::string trim_server(std::string_view server);

// The account store. These take the database lock themselves, only around their statements, and ask
// the secret store after releasing it, so a keyring waiting on an unlock prompt never stalls other
// database users; call them without holding the lock. A poisoned lock fails with "database is poisoned".

// Every readable stored account, newest first. A token an older build left in the `token` column is
// moved to the secret store here; the column is cleared only once the store holds it.
std::vector<Account> list(const db::Shared& db, secrets::Keyring& keyring);
// Upserts the account's row (failure under "saving the account"); a token of any kind but offline
// goes to the keyring (the row's column holds NULL), an offline account's "0" to the column.
void save(const db::Shared& db, secrets::Keyring& keyring, const Account& account);
// The newest stored account named `name` (ASCII letter case ignored) with the same server, or none.
std::optional<Account> cached(const db::Shared& db, secrets::Keyring& keyring, std::string_view name,
                              const std::optional<std::string>& server);
// Deletes the accounts named `username` (ASCII letter case ignored) of that server (the empty text
// without one), of every kind, and drops their secrets.
void forget(const db::Shared& db, secrets::Keyring& keyring, std::string_view username,
            const std::optional<std::string>& server);

// The metadata document of an authentication server, on the locked connection the caller holds.
// Fails under "caching yggdrasil metadata".
void store_metadata(db::Connection& conn, std::string_view server, std::string_view document);
// Fails under "reading cached yggdrasil metadata".
std::optional<std::string> cached_metadata(db::Connection& conn, std::string_view server);

// ---- authentication servers (the Yggdrasil protocol) ----

// The answer to a token check.
enum class Validation {
    Valid,       // a status in 200..299
    Invalid,     // any other status
    Unreachable  // no answer: connection or TLS failure, the time-out, an unusable or refused URL
};

struct Agent {
    std::string name = "Minecraft";
    uint8_t version = 1;
    static constexpr std::string_view json_name = "Agent";
    static constexpr auto json_fields() {
        return std::tuple{json::required("name", &Agent::name), json::required("version", &Agent::version)};
    }
};

// The sign-in request.
struct Req {
    std::string username;
    std::string password;
    Agent agent;
    static constexpr std::string_view json_name = "Req";
    static constexpr auto json_fields() {
        return std::tuple{json::required("username", &Req::username), json::required("password", &Req::password),
                          json::required("agent", &Req::agent)};
    }
};

struct Profile {
    std::string id;
    std::string name;
    static constexpr std::string_view json_name = "Profile";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &Profile::id), json::required("name", &Profile::name)};
    }
};

// The sign-in answer.
struct Res {
    std::string access_token;
    std::optional<Profile> selected_profile;
    static constexpr std::string_view json_name = "Res";
    static constexpr auto json_fields() {
        return std::tuple{json::required("accessToken", &Res::access_token),
                          json::optional("selectedProfile", &Res::selected_profile)};
    }
};

// How long a signed-in session may stand in while its server cannot be reached: 15 days.
inline constexpr int64_t kSessionLifetime = 1'296'000;

// Passwords and tokens travel over https only; plain http is allowed to a loopback host, for a
// server on this machine. Fails with "plain http is refused for authentication servers".
void refuse_plain_http(std::string_view url);

// Checks a stored token with a POST to "{server}/authserver/validate" (4 s to the response head,
// the body is never read). Never fails.
Validation yggdrasil_validate(const http::Client& client, std::string_view server, std::string_view token);

// The raw answer of the server's API root (8 s).
std::string fetch_metadata(const http::Client& client, std::string_view server);

struct LoginOptions {
    // The whole request, connecting until the last body byte.
    std::chrono::milliseconds timeout{30000};
    // Unix seconds; the session's expiry counts from the moment the answer was read.
    std::function<int64_t()> clock = now;
};

// Signs in with a POST to "{server}/authserver/authenticate". The account is not saved. Failures:
// "reaching {url}: ...", "{errorMessage or authentication failed} ({status})", "parsing the
// authentication response: ...", "that account has no player profile selected". The password is
// sent in the body only and appears in no log or error.
Account yggdrasil_login(const http::Client& client, std::string_view server, std::string_view username,
                        std::string_view password, const LoginOptions& options = {});

}  // namespace launcher_lib::auth
