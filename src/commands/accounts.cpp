/*
 * Answers the account commands, each through an AccountSummary built from auth::Account so that no
 * token reaches the interface. Offline accounts are made through App::session_for with no server
 * and no password. A rename first makes the new account, then deletes the old rows and their
 * keyring secrets. A starter account is made at most once, guarded by a process-wide mutex plus a
 * settings flag. suggest_name builds player names from bits of the clock.
 */
#include <array>
#include <bit>
#include <chrono>
#include <mutex>

#include "accounts/auth.hpp"
#include "app.hpp"
#include "base/utf8.hpp"
#include "commands/bodies.hpp"
#include "core/settings.hpp"

namespace launcher_lib::commands {

namespace {

// Both lists hold exactly 32 words, so five bits of the seed pick each word.
constexpr std::array<std::string_view, 32> kAdjectives = {
    "Amber",  "Bold",  "Brave",  "Calm",   "Clever", "Cosmic", "Eager", "Frosty", "Gentle", "Golden", "Happy",
    "Hidden", "Jolly", "Keen",   "Lively", "Lucky",  "Lunar",  "Merry", "Noble",  "Proud",  "Quick",  "Quiet",
    "Rapid",  "Sharp", "Silent", "Snowy",  "Solar",  "Stormy", "Sunny", "Swift",  "Wise",   "Witty"};
constexpr std::array<std::string_view, 32> kNouns = {
    "Badger", "Bear",  "Comet",  "Ember", "Falcon", "Fox",  "Glacier", "Harbor", "Heron",  "Ibis",  "Koala",
    "Llama",  "Lynx",  "Meteor", "Moose", "Nebula", "Newt", "Onyx",    "Orca",   "Otter",  "Panda", "Prism",
    "Puffin", "Quail", "Quartz", "Raven", "Rocket", "Seal", "Tapir",   "Viper",  "Walrus", "Zebra"};

// Serialises starter-account checks with the account they lead to, so two first runs make one.
std::mutex starter_lock;

AccountSummary summary(const auth::Account& a) {
    return {a.username, a.uuid, std::string(auth::origin_text(a.kind)), a.server, a.expires_at};
}

json::Value answer(const auth::Account& a) { return json::to_value(summary(a)); }

// Deletes the rows of `old_name` without a server (ASCII letter case ignored) except the offline row
// stored under exactly `kept`, and the secrets that went with them.
void delete_old_names(App& app, std::string_view old_name, std::string_view kept) {
    // Stays in scope for the whole function, the secret drops included.
    auto serial = app.keyring->serial();
    // Example: old "Alex", kept "alex": an offline row "alex" survives through the binary match,
    // while offline "Alex" and any non-offline "ALEX" rows go.
    constexpr std::string_view where =
        " FROM accounts WHERE server = '' AND username = ?1 COLLATE NOCASE"
        " AND NOT (kind = 'offline' AND username = ?2 COLLATE BINARY)";
    // Select and delete run under one lock, so the collected keys are exactly those of the removed
    // rows.
    auto with_secrets = db::locked(app.db, [&](db::Connection& conn) {
        std::vector<secrets::Key> keys;
        auto sel = conn.prepare(fmt::format("SELECT kind, username{}", where));
        sel.bind(1, old_name).bind(2, kept);
        while (sel.step()) {
            // Offline rows carry no secret, so only other origins are queued for the keyring.
            if (auth::origin_of(sel.text(0)) != auth::Origin::offline) keys.push_back({sel.text(0), sel.text(1), ""});
        }
        auto del = conn.prepare(fmt::format("DELETE{}", where));
        del.bind(1, old_name).bind(2, kept);
        del.run();
        return keys;
    });
    // The drops run after the database lock is released.
    for (const auto& key : with_secrets) app.keyring->drop(key);
}

}  // namespace

std::string suggest_name(std::chrono::system_clock::time_point at) {
    auto since = at.time_since_epoch();
    uint64_t seed = 0;
    // A time before the epoch leaves the seed 0, giving "AmberBadger10".
    if (since.count() >= 0) {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s);
        // Rotating the seconds moves them away from the low bits, where the nanoseconds (below
        // 2^30) are XORed in.
        seed = std::rotl(uint64_t(s.count()), 17) ^ uint64_t(n.count());
    }
    // Bits 0–4 pick the adjective, bits 5–9 the noun, and the rest give the number 10..99.
    return fmt::format("{}{}{}", kAdjectives[seed & 31], kNouns[(seed >> 5) & 31], (seed >> 10) % 90 + 10);
}

json::Value list_accounts(Call& c) {
    json::Value out = json::Value::array();
    for (const auto& a : auth::list(c.app().db, *c.app().keyring)) out.push_back(answer(a));
    return out;
}

json::Value add_offline_account(Call& c) {
    return answer(c.app().session_for(c.get<std::string>("playerName"), std::nullopt, std::nullopt).account);
}

json::Value rename_offline_account(Call& c) {
    App& app = c.app();
    const auto& old_name = c.get<std::string>("oldName");
    // Only the new name is trimmed and validated; the old name is used exactly as given.
    std::string new_name(utf8::trim(c.get<std::string>("newName")));
    auth::valid_username(new_name);
    // For an unchanged name nothing is created: the first listed account with that exact username
    // is answered, whatever its origin.
    if (new_name == old_name) {
        for (const auto& a : auth::list(app.db, *app.keyring)) {
            if (a.username == old_name) return answer(a);
        }
        throw Error(fmt::format("no account called {}", old_name));
    }
    // Made before any deletion, so if this throws the old rows stay.
    auth::Account account = app.session_for(new_name, std::nullopt, std::nullopt).account;
    // Keeping exactly new_name lets a case-only rename such as "alex" to "Alex" remove the old row
    // without removing the new one.
    delete_old_names(app, old_name, new_name);
    return answer(account);
}

json::Value sign_in(Call& c) {
    return answer(
        c.app()
            .session_for(c.get<std::string>("username"), c.get<std::string>("server"), c.get<std::string>("password"))
            .account);
}

json::Value forget_account(Call& c) {
    auth::forget(c.app().db, *c.app().keyring, c.get<std::string>("username"), c.opt<std::string>("server"));
    return nullptr;
}

json::Value suggest_username(Call&) { return suggest_name(std::chrono::system_clock::now()); }

json::Value ensure_starter_account(Call& c) {
    App& app = c.app();
    // Held across the check, the creation and the flag, so two simultaneous first runs create one
    // account.
    std::lock_guard serial(starter_lock);
    if (!auth::list(app.db, *app.keyring).empty()) return nullptr;
    if (db::locked(app.db, settings::starter_account_done)) return nullptr;
    std::string name = suggest_name(std::chrono::system_clock::now());
    auth::Account account = app.session_for(name, std::nullopt, std::nullopt).account;
    // Set only after the account exists, so a failing session_for leaves a later call free to try
    // again.
    db::locked(app.db, settings::mark_starter_account_done);
    return answer(account);
}

}  // namespace launcher_lib::commands
