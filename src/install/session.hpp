// The session resolver: which account a launch or a sign-in runs with, how that session was
// obtained, and the authentication agent (authlib-injector) that attaches a server account's game
// to its authentication server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/auth.hpp"
#include "accounts/secrets.hpp"
#include "base/json.hpp"
#include "core/db.hpp"
#include "download/fetch.hpp"

namespace launcher_lib::install {

// How a session was obtained.
enum class SessionNote { offline, signed_in, confirmed, unverified, fell_back_offline };

// "offline", "signed_in", "confirmed", "unverified", "fell_back_offline".
std::string_view note_text(SessionNote note);
json::Value json_write(SessionNote note);

struct Session {
    auth::Account account;
    // Empty exactly for an offline account; otherwise the prefetched metadata (when known), then the agent.
    std::vector<std::string> jvm_args;
    SessionNote note = SessionNote::offline;
};

struct SessionOptions {
    // Base URL of the agent's release host; the index is "{}/artifact/latest.json".
    std::string agent_host{NUVRA_AGENT_HOST};
    // The whole release-index request.
    std::chrono::milliseconds index_timeout{15000};
    // The whole sign-in request.
    std::chrono::milliseconds login_timeout{30000};
    // Unix seconds.
    std::function<int64_t()> clock = auth::now;
};

// Resolves the session of player `name` on `server` (none: an offline account, saved). Holds the
// database lock only around each store call, never across a request. `password` only when the user
// has just typed it. Fails with the store's, the sign-in's or the agent's error, or with "no usable
// stored session for this account; a password is needed to sign in".
Session session_for(const fetch::Fetcher& fetcher, const db::Shared& db, secrets::Keyring& keyring,
                    std::string_view name, const std::optional<std::string>& server,
                    const std::optional<std::string>& password, const SessionOptions& options = {});

// The verified agent jar in the content store: the newest release from the release index, checked
// against the index's SHA-256. A jar whose digest differs is removed and fetched once more; a second
// mismatch fails with "authlib-injector sha256 {computed} != {expected}" and leaves no jar behind.
std::filesystem::path authlib_injector(const fetch::Fetcher& fetcher, const db::Shared& db,
                                       const SessionOptions& options = {});

}  // namespace launcher_lib::install
