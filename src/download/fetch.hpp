// The download engine: verified, resumable downloads into the content store over ordered
// candidates (store, mirrors, upstream), batches with progress, the download journal, and metadata
// queries behind the `manifest_cache` table.
//
// Everything runs on the caller's thread. A batch drives all of its transfers through one libcurl
// multi handle, hashing bytes into the store's pending write as they arrive. The database lock is
// taken per statement or store step and never held across a wait for the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/records.hpp"
#include "core/db.hpp"
#include "base/http.hpp"
#include "download/mirror.hpp"
#include "download/store.hpp"

namespace launcher_lib::fetch {

// What a job fetches, for the bound on a job whose document declares no size.
enum class Kind {
    file,      // an installer, a jar, a catalogue file: held to Options::file_cap
    document,  // a version document, an index or a list: held to Options::document_cap
};

// One file to fetch. The URL is also the key of its store path and of its journal row.
struct Job {
    std::string url;
    std::optional<std::string> sha1;  // hexadecimal, any letter case; absent: whatever arrives is kept
    // Journalled and summed for progress; a body that passes it fails its attempt, as a wrong hash
    // does (a body that ends short of it is left to the hash). Absent or 0 (which documents write for
    // a size they do not know): the cap of the job's kind bounds the body instead.
    std::optional<uint64_t> size;
    Kind kind = Kind::file;
};

// The size a document declares; none when it gives none or 0 (documents write 0 for "not given").
std::optional<uint64_t> declared_size(std::optional<uint64_t> size);
inline std::optional<uint64_t> declared_size(const Job& job) { return declared_size(job.size); }

// What became of a job that succeeded.
struct Outcome {
    enum class Kind { cached, downloaded };
    Kind kind = Kind::cached;
    std::string url;    // downloaded: the candidate that delivered the file
    uint64_t size = 0;  // downloaded: the whole file, bytes of a resumed part included

    static Outcome cached() { return {}; }
    static Outcome downloaded(std::string url, uint64_t size) { return {Kind::downloaded, std::move(url), size}; }
    bool operator==(const Outcome&) const = default;
};

// The result of a batch: cached + downloaded + failures.size() = the batch's distinct URLs.
struct Report {
    std::vector<std::pair<std::string, std::string>> failures;  // (URL, outermost message), in finishing order
    uint64_t cached = 0;
    uint64_t downloaded = 0;
    uint64_t bytes = 0;
};

using Progress = commands::InstallProgress;
using ProgressFn = std::function<void(const Progress&)>;

// A progress callback that sends "install:progress" through the sink; delivery errors are dropped.
ProgressFn progress_events(commands::EventSink* sink);

// Folds one finished job into the report and the progress.
void tally(Report& report, Progress& progress, std::string url, const Outcome* outcome, const Error* error);

// A cached metadata document and its age in seconds.
struct CachedCopy {
    std::string body;
    int64_t age = 0;
};

// Whether a metadata answer reads as its caller expects (an error page served with 200 does not).
using BodyCheck = std::function<bool(std::string_view body)>;

// Unix seconds.
using Clock = std::function<int64_t()>;
int64_t system_clock_seconds();

struct Options {
    std::chrono::seconds connect_timeout{15};
    // A transfer moving less than 1 byte/s for this long is abandoned for the next candidate.
    std::chrono::seconds low_speed_window{30};
    // Each candidate of a metadata query, connecting until the last body byte.
    std::chrono::milliseconds query_timeout{8000};
    // A file another writer (another launcher process, or another download of this one) holds is
    // waited for while that writer's part file keeps changing; once it has not changed for this long
    // the file fails with "{url} is being written by another launcher process". A live download
    // changes its part at least every low_speed_window (it is abandoned otherwise), so only a writer
    // that stopped (suspended, hung) reaches this.
    std::chrono::milliseconds writer_stall{std::chrono::minutes(5)};
    // The most bytes (after decoding) a job without a declared size may take, by its kind; past it
    // the attempt fails as a body past a declared size does.
    uint64_t document_cap = http::kMaxKeptBody;
    uint64_t file_cap = http::kMaxFileBody;
    // Plain-http origins ("http://host[:port]") trusted like https for jobs without a SHA-1.
    std::vector<std::string> trusted_http_origins;
    // libcurl connect-to overrides; tests route every host to their local server with it.
    std::vector<std::string> connect_to;
    Clock clock = system_clock_seconds;
};

// Whether `url` is plain http to this machine: localhost, 127.0.0.0/8 or [::1].
bool loopback_http(std::string_view url);

struct Fetcher {
    mirror::Resolver resolver;
    store::Store store;
    std::shared_ptr<http::Client> client;
    size_t limit = 16;
    Options options;

    // Builds the one HTTP client of the engine; fails with context "building the HTTP client".
    static Fetcher create(mirror::Resolver resolver, std::filesystem::path store_root, size_t limit,
                          Options options = {});

    // One file over its candidates, with a byte counter of its own. Writes no "pending" row.
    Outcome fetch_one(const db::Shared& db, const Job& job) const;
    // The same, adding every body byte received (failed attempts too) to `counter`. Fails with
    // "all sources failed for {url}: {errors joined by " | "}" after journalling "failed".
    Outcome fetch_one_counted(const db::Shared& db, const Job& job, std::atomic<uint64_t>& counter) const;
    // One remote attempt from `url` into the store (resuming a part file); answers the file's size.
    // A failure leaves the part file for the caller to remove.
    uint64_t download(const db::Shared& db, const Job& job, std::string_view url, std::atomic<uint64_t>& counter) const;
    // Upserts the job's row of `downloads`; never fails.
    void journal(const db::Shared& db, const Job& job, std::string_view state,
                 std::optional<std::string_view> error) const;

    // Runs the jobs as one batch: repeated URLs dropped, every row "pending" before the first
    // transfer, at most `limit` jobs at once (0 counts as 1), `on_progress` after each finished job
    // and every 150 ms. Never fails; failures are listed in the report.
    Report fetch_all(const db::Shared& db, std::vector<Job> jobs, const ProgressFn& on_progress) const;

    // A document from the URL's remote candidates (the URL itself last, and only when `origin_allowed`),
    // each bounded by the query time-out. Fails with "no {kind} source answered for {url}{ (tried: ...)}".
    std::string get_query_with_origin(std::string_view url, bool origin_allowed) const;
    // The same behind `manifest_cache`: a copy younger than `ttl` is answered without the network; a
    // failed refresh falls back to the copy however old, with a warning. With `check`, a fresh body
    // it refuses counts as a failed refresh, except that without a copy it is answered (uncached) so
    // the caller reports why it does not read.
    std::string get_query_cached(const db::Shared& db, std::string_view url, std::chrono::seconds ttl,
                                 const BodyCheck& check = {}) const;
    std::string get_query_cached_with_origin(const db::Shared& db, std::string_view url, std::chrono::seconds ttl,
                                             bool origin_allowed, const BodyCheck& check = {}) const;
    // The cached copy of the URL; none when absent or unreadable.
    std::optional<CachedCopy> cached_query(const db::Shared& db, std::string_view url) const;

    // The most bytes a job's file may have: its declared size, or the cap of its kind without one.
    uint64_t bound(const Job& job) const;

    // Whether bytes from `url` may be kept for a job without a SHA-1: https, or a trusted origin.
    bool trusted_without_hash(std::string_view url) const;
    // A copy that tries only the mirrors a file resting on no published hash may come from: https
    // ones, and trusted plain-http ones on this machine.
    Fetcher secure_mirrors_only() const;
};

}  // namespace launcher_lib::fetch
