// The Nuvra account: the one stored session (row 1 of `nuvra_session`, its token in the secret
// store), and the client of the Nuvra sign-in service ("nuvra-auth") for device sign-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "accounts/secrets.hpp"
#include "base/json.hpp"
#include "core/db.hpp"

namespace launcher_lib::nuvra {

// ---- the session ----

// The signed-in Nuvra user (not a game account). `name` and `email` are none or non-blank, trimmed.
struct Account {
    std::string user_id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool operator==(const Account&) const = default;
    static constexpr std::string_view json_name = "Account";
    static constexpr auto json_fields() {
        return std::tuple{json::required("user_id", &Account::user_id), json::optional("name", &Account::name),
                          json::optional("email", &Account::email)};
    }
};

// Where the session's token is kept: one secret, whoever is signed in.
secrets::Key session_key();

// Without Unicode white space at both ends; none when nothing is left.
std::optional<std::string> some_if_filled(const std::optional<std::string>& text);

// The stored token, exactly as it was saved; none when signed out, and also when the row is there but
// its secret is not (kept in memory by a process that has ended, or the store cannot be asked).
std::optional<std::string> stored_token(const db::Shared& db, secrets::Keyring& keyring);
// Who is signed in; none when signed out.
std::optional<Account> stored_account(const db::Shared& db);
// Stores the session, replacing any earlier one: the row under the database lock (its token column
// left empty), then the token in the keyring.
void save(const db::Shared& db, secrets::Keyring& keyring, const std::string& token, const Account& account);
// Removes the session: the row, then its secret.
void clear(const db::Shared& db, secrets::Keyring& keyring);

// ---- the sign-in service ----

// NUVRA_AUTH_URL when set and valid UTF-8 (even empty), else the built-in https address.
std::string auth_url();

// {"clientName": client, "deviceName": the trimmed device name}; no "deviceName" when it is none or
// blank.
json::Value start_body(std::string_view client_name, const std::optional<std::string>& device_name);

struct StartedWire {
    std::string device_code;
    std::string user_code;
    std::string verify_url;
    uint64_t expires_in_sec = 0;
    uint64_t interval_sec = 0;
    static constexpr std::string_view json_name = "StartedWire";
    static constexpr auto json_fields() {
        return std::tuple{json::required("deviceCode", &StartedWire::device_code),
                          json::required("userCode", &StartedWire::user_code),
                          json::required("verifyUrl", &StartedWire::verify_url),
                          json::required("expiresInSec", &StartedWire::expires_in_sec),
                          json::required("intervalSec", &StartedWire::interval_sec)};
    }
};

struct PollWire {
    std::string status;
    std::optional<std::string> token;
    static constexpr std::string_view json_name = "PollWire";
    static constexpr auto json_fields() {
        return std::tuple{json::required("status", &PollWire::status), json::optional("token", &PollWire::token)};
    }
};

struct UserWire {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> email;
    static constexpr std::string_view json_name = "UserWire";
    static constexpr auto json_fields() {
        return std::tuple{json::required("id", &UserWire::id), json::optional("name", &UserWire::name),
                          json::optional("email", &UserWire::email)};
    }
};

struct SessionWire {
    UserWire user;
    static constexpr std::string_view json_name = "SessionWire";
    static constexpr auto json_fields() { return std::tuple{json::required("user", &SessionWire::user)}; }
};

// Asks the service to start a device authorisation for this device.
StartedWire start(const std::optional<std::string>& device_name);

struct Pending {};
struct SlowDown {};
struct Denied {};
struct Expired {};
struct Approved {
    std::string token;
};
using PollOutcome = std::variant<Pending, SlowDown, Denied, Expired, Approved>;

// One poll of the device token.
PollOutcome poll(const std::string& device_code);
// Whose token this is; none when the service does not vouch for it.
std::optional<Account> me(const std::string& token);
// Tells the service the token is done with; never fails.
void sign_out_remote(const std::string& token) noexcept;

}  // namespace launcher_lib::nuvra
