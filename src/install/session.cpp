/*
 * Decides which account a game runs with and how it was obtained, then, for any account that is
 * not offline, adds the verified authentication agent to the JVM arguments. session_for validates
 * a cached account against the server and refreshes the server's metadata in the database. It then
 * picks one of five notes from the cached account, the validation result, the metadata and an
 * optional password. authlib_injector reads the release index, fetches the jar through the content
 * store and checks its SHA-256, discarding it and fetching once more on a mismatch.
 * App::session_for passes the app's fetcher, database, keyring and session options through.
 */
#include "install/session.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app.hpp"
#include "base/digest.hpp"
#include "download/store.hpp"

namespace launcher_lib::install {

namespace fs = std::filesystem;
using auth::Validation;

// Maps each enumerator to its text; the return after the switch answers "offline" for a value
// outside the enumerators.
std::string_view note_text(SessionNote note) {
    switch (note) {
        case SessionNote::offline:
            return "offline";
        case SessionNote::signed_in:
            return "signed_in";
        case SessionNote::confirmed:
            return "confirmed";
        case SessionNote::unverified:
            return "unverified";
        case SessionNote::fell_back_offline:
            return "fell_back_offline";
    }
    return "offline";
}

json::Value json_write(SessionNote note) { return json::Value(std::string(note_text(note))); }

namespace {

// The jar's SHA-256, 64 lower-case hexadecimal digits.
std::string jar_digest(const fs::path& path) { return digest::file_hex(path, digest::Algorithm::sha256); }

// Removes a jar that failed its check, with the store's record of it, so it is fetched anew.
void discard(const fetch::Fetcher& fetcher, const db::Shared& db, const fs::path& path) {
    // The path relative to the store root is the key the record is forgotten under; the record
    // goes before the file, so a failed removal throws with the record already gone.
    std::string rel = store::Store::rel_of(fetcher.store.root, path);
    db::locked(db, [&](db::Connection& conn) { store::forget(conn, rel); });
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw from_error_code(ec).context(ctx_removing(path));
}

}  // namespace

fs::path authlib_injector(const fetch::Fetcher& fetcher, const db::Shared& db, const SessionOptions& options) {
    std::string index_url = fmt::format("{}/artifact/latest.json", auth::trim_server(options.agent_host));
    http::Response r = fetcher.client->send({.url = index_url, .timeout = options.index_timeout});
    json::Value index = json::parse(r.body);
    // The index must be an object with a string download_url; checksums may be absent or of any
    // shape here, but a missing sha256 fails just below.
    if (!index.is_object() || !index.contains("download_url") || !index["download_url"].is_string())
        throw Error("no download_url");
    std::string url = index["download_url"].get<std::string>();
    std::optional<std::string> expected;
    if (index.contains("checksums") && index["checksums"].is_object()) {
        const auto& sums = index["checksums"];
        if (sums.contains("sha256") && sums["sha256"].is_string()) expected = sums["sha256"].get<std::string>();
    }
    // Code that nothing vouches for is never fetched, let alone run.
    if (!expected) throw Error("the agent's release index gives no sha256");

    fetch::Job job{.url = url};
    std::string computed;
    // Two passes at most: the first may return a jar already in the store, and after discard the
    // second must fetch it anew. Two mismatches discard both jars and throw with the second
    // computed digest.
    for (int attempt = 0; attempt < 2; ++attempt) {
        fetcher.fetch_one(db, job);
        auto path = fetcher.store.path_for(url);
        if (!path) throw Error("agent has no store path");
        computed = jar_digest(*path);
        if (computed == *expected) return *path;
        // A damaged or replaced file: drop it, and try once more from the sources.
        spdlog::warn("authlib-injector at {} has sha256 {}, expected {}", path_text(*path), computed, *expected);
        discard(fetcher, db, *path);
    }
    throw Error(fmt::format("authlib-injector sha256 {} != {}", computed, *expected));
}

Session session_for(const fetch::Fetcher& fetcher, const db::Shared& db, secrets::Keyring& keyring,
                    std::string_view name, const std::optional<std::string>& server,
                    const std::optional<std::string>& password, const SessionOptions& options) {
    // Without a server no request is made: an offline account is saved and returned with no JVM
    // arguments.
    if (!server) {
        auth::Account account = auth::offline(name);
        auth::save(db, keyring, account);
        return {std::move(account), {}, SessionNote::offline};
    }
    const http::Client& client = *fetcher.client;
    int64_t now = options.clock();
    std::optional<auth::Account> stored = auth::cached(db, keyring, name, server);
    // With no cached account no request is made, and the result counts as Unreachable.
    Validation check = stored ? auth::yggdrasil_validate(client, *server, stored->token) : Validation::Unreachable;
    std::optional<std::string> meta =
        db::locked(db, [&](db::Connection& conn) { return auth::cached_metadata(conn, *server); });
    // Metadata is refetched when the server answered the validation or none is cached; a failed
    // fetch is only logged and any cached copy stays in use.
    if (check != Validation::Unreachable || !meta) {
        std::optional<std::string> fresh;
        try {
            fresh = auth::fetch_metadata(client, *server);
        } catch (const Error& e) {
            spdlog::debug("no metadata from {}: {}", auth::trim_server(*server), e.text());
        }
        if (fresh) {
            db::locked(db, [&](db::Connection& conn) { auth::store_metadata(conn, *server, *fresh); });
            meta = std::move(fresh);
        }
    }

    Session s;
    // A cached offline account under a server is confirmed whenever the server answered, and
    // unverified only when it did not.
    if (stored && stored->kind == auth::Origin::offline) {
        if (check == Validation::Unreachable) {
            s = {auth::as_cached(*stored), {}, SessionNote::unverified};
        } else {
            s = {*stored, {}, SessionNote::confirmed};
        }
    } else if (stored && check == Validation::Valid) {
        s = {*stored, {}, SessionNote::confirmed};
    } else if (stored && check == Validation::Unreachable) {
        // An unreachable server keeps the cached account only while metadata is known and the
        // token has not expired; a missing expires_at counts as unexpired. With expires_at 1000
        // and now 1000 the strict comparison fails and the player falls back offline.
        if (meta && (!stored->expires_at || *stored->expires_at > now)) {
            s = {auth::as_cached(*stored), {}, SessionNote::unverified};
        } else {
            s = {auth::offline(name), {}, SessionNote::fell_back_offline};
        }
    } else {
        // Reached with no cached account, or with one the server answered without finding valid;
        // only a password can sign in then.
        if (!password) throw Error("no usable stored session for this account; a password is needed to sign in");
        auth::Account account = auth::yggdrasil_login(client, *server, name, *password,
                                                      {.timeout = options.login_timeout, .clock = options.clock});
        auth::save(db, keyring, account);
        s = {std::move(account), {}, SessionNote::signed_in};
    }
    // An offline result, the fallback included, needs neither the agent nor its arguments.
    if (s.account.kind == auth::Origin::offline) return s;

    // The agent is fetched after the account is chosen and saved, so a failure here throws after a
    // sign-in has already been stored.
    fs::path jar = authlib_injector(fetcher, db, options);
    // Metadata, when known, goes first, base64-encoded; the javaagent argument follows with the
    // jar path and the server text exactly as passed in.
    if (meta)
        s.jvm_args.push_back(fmt::format("-Dauthlibinjector.yggdrasil.prefetched={}", digest::base64_encode(*meta)));
    s.jvm_args.push_back(fmt::format("-javaagent:{}={}", path_text(jar), *server));
    return s;
}

}  // namespace launcher_lib::install

namespace launcher_lib {

install::Session App::session_for(std::string_view name, const std::optional<std::string>& server,
                                  const std::optional<std::string>& password) const {
    return install::session_for(fetcher, db, *keyring, name, server, password, sessions);
}

}  // namespace launcher_lib
