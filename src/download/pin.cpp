/*
 * Keeps one SHA-1 pin per https URL in app_state. fetch_pinned passes the pin, if any, as the
 * job's expected hash. On the first fetch it hashes the stored file and records that hash as the
 * pin.
 */
#include "download/pin.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/error.hpp"

namespace launcher_lib::pin {

std::string key_for(std::string_view url) { return fmt::format("pinned_sha1:{}", url); }

std::optional<std::string> pinned(const db::Shared& db, std::string_view url) {
    return db::locked(db, [&](db::Connection& conn) -> std::optional<std::string> {
        auto st = conn.prepare("SELECT value FROM app_state WHERE key = ?1");
        st.bind(1, key_for(url));
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

fetch::Outcome fetch_pinned(const fetch::Fetcher& fetcher, const db::Shared& db, const std::string& url) {
    if (!url.starts_with("https://")) throw Error(fmt::format("refusing to pin {}: not an https address", url));
    auto pin = pinned(db, url);
    // A copy that differs from the pin fails inside fetch_one, so the pin is left unchanged.
    fetch::Outcome outcome = fetcher.fetch_one(db, fetch::Job{url, pin, std::nullopt});
    if (!pin) {
        auto path = fetcher.store.path_for(url);
        if (!path) throw Error(fmt::format("{} is not store-carried", url));
        // The pin is the store file's own hash after the fetch, whether that file was downloaded
        // or already cached.
        std::string sha1 = digest::file_hex(*path);
        db::locked(db, [&](db::Connection& conn) {
            conn.prepare("INSERT OR REPLACE INTO app_state (key, value) VALUES (?1, ?2)")
                .bind(1, key_for(url))
                .bind(2, sha1)
                .run();
        });
    }
    return outcome;
}

}  // namespace launcher_lib::pin
