// Downloaded code that has no published hash: the SHA-1 of its first download is pinned in the
// database (one app_state key per URL), and every later job for that URL carries it, so a copy that
// differs from the first is refused like any other hash mismatch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "download/fetch.hpp"

namespace launcher_lib::pin {

// The app_state key that holds the pin of a URL.
std::string key_for(std::string_view url);

// The pinned SHA-1 of a URL, if any. Takes the database lock itself.
std::optional<std::string> pinned(const db::Shared& db, std::string_view url);

// Fetches `url` (https only: "refusing to pin {url}: not an https address") into the store, checked
// against its pin when there is one; the first download records the store file's SHA-1 as the pin.
fetch::Outcome fetch_pinned(const fetch::Fetcher& fetcher, const db::Shared& db, const std::string& url);

}  // namespace launcher_lib::pin
