/*
 * Command bodies for online accounts, servers and the public lists. The device sign-in takes three
 * calls. nuvra_sign_in_start keeps the device code in the shared pending slot and answers only
 * what the user must see. Repeated nuvra_sign_in_poll calls read that slot and report a state word
 * until the service approves, denies or lets the code expire, and nuvra_sign_in_cancel empties the
 * slot. Sign-out and the server commands reach the stored token through the app's database and
 * keyring, and hostname picks the name passed to nuvra::start.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "commands/bodies.hpp"
#include "online/nuvra.hpp"
#include "online/partners.hpp"
#include "online/public_servers.hpp"
#include "online/servers.hpp"

namespace launcher_lib::commands {

namespace {

// The reply of a started sign-in: what the user needs, never the device code.
struct SignInStarted {
    std::string user_code;
    std::string verify_url;
    uint64_t expires_in_sec = 0;
    uint64_t interval_sec = 0;
    static constexpr std::string_view json_name = "SignInStarted";
    // Each of the four fields is listed with json::required, so the answer always carries all four
    // keys under these names.
    static constexpr auto json_fields() {
        return std::tuple{json::required("user_code", &SignInStarted::user_code),
                          json::required("verify_url", &SignInStarted::verify_url),
                          json::required("expires_in_sec", &SignInStarted::expires_in_sec),
                          json::required("interval_sec", &SignInStarted::interval_sec)};
    }
};

// Returns the variable only when it is set, valid UTF-8 and not blank after trimming. The text
// comes back untrimmed, so a value of " box " keeps its spaces.
std::optional<std::string> filled_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8::valid(v) || utf8::trim(v).empty()) return std::nullopt;
    return std::string(v);
}

// Reads the whole file as bytes and returns it trimmed, so a file holding "box\n" gives "box". A
// file that cannot be opened, fails while being read, is not valid UTF-8 or holds only blanks
// gives nothing.
std::optional<std::string> filled_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (in.bad() || !utf8::valid(text)) return std::nullopt;
    std::string_view name = utf8::trim(text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// Empties the slot when it still holds `code`: a sign-in started meanwhile keeps its own.
void end_sign_in(PendingSignIn& pending, const std::string& code) {
    auto slot = pending.lock();
    if (*slot == code) slot->reset();
}

}  // namespace

// The first non-blank source wins, in this order: COMPUTERNAME, then HOSTNAME, then each file as
// listed. With none of them filled, the result is empty.
std::optional<std::string> hostname(const std::vector<std::filesystem::path>& files) {
    if (auto v = filled_env("COMPUTERNAME")) return v;
    if (auto v = filled_env("HOSTNAME")) return v;
    for (const auto& f : files) {
        if (auto v = filled_file(f)) return v;
    }
    return std::nullopt;
}

json::Value nuvra_account(Call& c) { return json::to_value(nuvra::stored_account(c.app().db)); }

// A new start overwrites any code already in the slot. A poll already under way for the older code
// then leaves the new one in place, since end_sign_in only empties the slot while it still holds
// the code it was given.
json::Value nuvra_sign_in_start(Call& c) {
    nuvra::StartedWire started = nuvra::start(hostname());
    {
        auto slot = c.pending->lock();
        *slot = started.device_code;
    }
    return json::to_value(
        SignInStarted{started.user_code, started.verify_url, started.expires_in_sec, started.interval_sec});
}

// Copies the code under the lock and releases it before asking the service, so start and cancel
// never wait on the network call. "idle" means nothing is pending. "pending" and "slow_down" leave
// the slot as it is for the next poll.
json::Value nuvra_sign_in_poll(Call& c) {
    std::string code;
    {
        auto slot = c.pending->lock();
        if (!*slot) return "idle";
        code = **slot;
    }
    nuvra::PollOutcome outcome = nuvra::poll(code);
    if (std::holds_alternative<nuvra::Pending>(outcome)) return "pending";
    if (std::holds_alternative<nuvra::SlowDown>(outcome)) return "slow_down";
    // Denied and expired end the sign-in only if the slot still holds the code polled here.
    if (std::holds_alternative<nuvra::Denied>(outcome)) {
        end_sign_in(*c.pending, code);
        return "denied";
    }
    if (std::holds_alternative<nuvra::Expired>(outcome)) {
        end_sign_in(*c.pending, code);
        return "expired";
    }
    // Any other outcome is read as Approved; std::get throws if the variant holds something else.
    const std::string& token = std::get<nuvra::Approved>(outcome).token;
    auto account = nuvra::me(token);
    // This throw leaves the slot set, so a later poll asks the service again with the same code.
    if (!account) throw Error("the token was rejected immediately");
    // The account is saved before the slot is emptied, so once a poll reports "approved" the
    // account is already stored.
    nuvra::save(c.app().db, *c.app().keyring, token, *account);
    end_sign_in(*c.pending, code);
    return "approved";
}

// Empties the slot whatever code it holds. A poll already past its lock carries on with its own
// copy of the code.
json::Value nuvra_sign_in_cancel(Call& c) {
    auto slot = c.pending->lock();
    slot->reset();
    return nullptr;
}

json::Value nuvra_sign_out(Call& c) {
    App& app = c.app();
    std::optional<std::string> token;
    // An Error here leaves token empty. The remote call is then skipped, and the local clear still
    // runs.
    try {
        token = nuvra::stored_token(app.db, *app.keyring);
    } catch (const Error&) {
        // Signing out goes on without telling the service.
    }
    if (token) nuvra::sign_out_remote(*token);
    nuvra::clear(app.db, *app.keyring);
    return nullptr;
}

// The server commands pass the database and keyring along with the "id" argument, decoded as a
// signed 64-bit integer to match Integer in the command table.
json::Value nuvra_servers(Call& c) { return json::to_value(servers::list(c.app().db, *c.app().keyring)); }

json::Value nuvra_server_resources(Call& c) {
    return json::to_value(servers::resources(c.app().db, *c.app().keyring, c.get<int64_t>("id")));
}

json::Value nuvra_server_detail(Call& c) {
    return json::to_value(servers::detail(c.app().db, *c.app().keyring, c.get<int64_t>("id")));
}

json::Value nuvra_server_address(Call& c) {
    return json::to_value(servers::address(c.app().db, *c.app().keyring, c.get<int64_t>("id")));
}

json::Value nuvra_server_power(Call& c) {
    servers::power(c.app().db, *c.app().keyring, c.get<int64_t>("id"), c.get<std::string>("signal"));
    return nullptr;
}

// These two bodies read no launcher state, which matches their empty state lists in the command
// table.
json::Value launcher_public_servers(Call&) { return json::to_value(public_servers::list()); }

json::Value launcher_partners(Call&) { return json::to_value(partners::list()); }

}  // namespace launcher_lib::commands
