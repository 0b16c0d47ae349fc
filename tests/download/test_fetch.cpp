/*
 * Tests the download engine end to end against an in-process fake HTTP server. Connect-to sends
 * every request to that server, so mirror and upstream URLs both land there. Each test checks what
 * a fetch returns and what it leaves behind: stored bytes, part files, rows of the downloads
 * table, byte counters and progress hand-overs. Env builds the server, a temp folder, a shared
 * database and a Fetcher in that order, and the URL helpers map a library name to its job URL and
 * to the two server paths behind it. The groups cover single fetches with mirror-to-upstream
 * fallback, resumed part files, stalls, declared sizes and size caps, batches, obstacles in the
 * store tree, a batch killed in a child process, progress events and cached metadata queries.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/runtime.hpp"
#include "commands/frame.hpp"
#include "core/db.hpp"
#include "db_gate.hpp"
#include "download/fetch.hpp"
#include "fake_server.hpp"
#include "testutil.hpp"

using namespace launcher_lib;
using namespace std::chrono_literals;
using fetch::Job;
using fetch::Outcome;
using testutil::FakeRoute;
namespace fs = std::filesystem;

namespace {

// Every request goes to the fake server (connect-to), so the real hosts in these URLs are never
// looked up. The mirror lies under "/m" there; upstream paths are the URLs' own.
const std::string kMirror = "http://mirror.test/m";
// Upstream root of every library job. TwoBatchesOfTheSameFilesShareTheWork strips its length plus
// one slash from a job URL to get the name back, so the two must stay in step.
const std::string kLibHost = "http://libraries.minecraft.net";

// For the name "a/a.jar" the job URL is kLibHost + "/a/a.jar". The server sees
// "/m/libraries/a/a.jar" for the mirror copy and "/a/a.jar" for the upstream one. mirror_url is
// the full mirror URL, which outcomes and error texts name when the mirror delivers or fails.
std::string lib_url(const std::string& name) { return kLibHost + "/" + name; }
std::string mirror_path(const std::string& name) { return "/m/libraries/" + name; }
std::string up_path(const std::string& name) { return "/" + name; }
std::string mirror_url(const std::string& name) { return kMirror + "/libraries/" + name; }

// Deterministic bytes: the same (n, seed) always gives the same string. Tests therefore rebuild an
// expected body from its seed instead of keeping it, and a different seed of the same length makes
// a damaged copy.
std::string bytes_of(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// The job carries the body's SHA-1 and exact length, so a download is held to both.
Job job_for(const std::string& name, const std::string& body) {
    return Job{lib_url(name), digest::sha1_hex(body), body.size()};
}

// Only Error is caught; any other exception escapes into the test. When nothing is thrown, the
// sentinel text makes an EXPECT_EQ against an expected message fail with a readable value.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

// Every Env starts from these options, and a tweak may then override any of them.
fetch::Options test_options(const testutil::FakeServer& server) {
    fetch::Options o;
    o.connect_to = {server.connect_to_all()};
    // A stall is cut after 2 s; the tests that run into a query's time limit set their own.
    o.low_speed_window = 2s;
    o.query_timeout = 30s;
    return o;
}

// One self-contained engine per test. Members are built in declaration order, so the temp folder
// exists before the database file and the store are placed in it. The Fetcher's store root is
// tmp/store, and kMirror is the Resolver's only mirror.
struct Env {
    testutil::FakeServer server;  // first: outlives the fetcher's connections
    testutil::TempDir tmp;
    db::Shared db;
    fetch::Fetcher fetcher;

    // `limit` bounds the transfers in flight (RunsAtMostLimitAtOnce checks 16;
    // EmptyListsAndLimitZero shows 0 running one at a time). The tweak runs after test_options, so
    // its values win.
    explicit Env(size_t limit = 16, const std::function<void(fetch::Options&)>& tweak = {}) {
        db = db::share(db::open(tmp.path() / "launcher.db"));
        fetch::Options o = test_options(server);
        if (tweak) tweak(o);
        fetcher = fetch::Fetcher::create(mirror::Resolver{tmp.path() / "store", {kMirror}, {}}, tmp.path() / "store",
                                         limit, o);
    }

    // Dereferences path_for without a check: only for names under kLibHost, which the store
    // carries.
    fs::path stored(const std::string& name) const { return *fetcher.store.path_for(lib_url(name)); }
    // The part file beside a stored path, as testutil derives it.
    fs::path part(const std::string& name) const { return testutil::part_of(stored(name)); }
};

// One row of the downloads table. attempts starts at -1 so that a row never read from the database
// cannot pass for zero attempts.
struct Row {
    std::string rel_path;
    std::optional<std::string> sha1;
    std::optional<int64_t> size;
    std::string state;
    int64_t attempts = -1;
    std::optional<std::string> last_error;
};

// Holds the database lock for the whole query. Returns nullopt when the URL has no row, which lets
// tests tell "no row" apart from a row in some state.
std::optional<Row> row_of(const db::Shared& db, const std::string& url) {
    auto g = db->lock();
    auto st = g->prepare("SELECT rel_path, sha1, size, state, attempts, last_error FROM downloads WHERE url = ?1");
    st.bind(1, url);
    if (!st.step()) return std::nullopt;
    return Row{st.text(0), st.opt_text(1), st.opt_int64(2), st.text(3), st.int64(4), st.opt_text(5)};
}

// `where` is pasted into the SQL as is. The default "1" counts every row.
int64_t count_rows(const db::Shared& db, const std::string& where = "1") {
    auto g = db->lock();
    auto st = g->prepare("SELECT count(*) FROM downloads WHERE " + where);
    st.step();
    return st.int64(0);
}

// Keeps the logged requests whose path matches exactly, in logged order.
std::vector<testutil::FakeRequest> requests_for(const testutil::FakeServer& s, const std::string& path) {
    std::vector<testutil::FakeRequest> out;
    for (auto& r : s.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

// ---- single files ----

TEST(FetchOne, FallsBackFromTheMirrorAndSendsTheEngineHeaders) {
    // The mirror answers 404, so the engine must fall back to upstream for the same job.
    Env env;
    std::string body = bytes_of(5000, 1);
    env.server.route(mirror_path("a/a.jar"), FakeRoute{.mode = FakeRoute::Mode::status, .status = 404});
    env.server.serve(up_path("a/a.jar"), body);

    std::atomic<uint64_t> counter{0};
    // The counter receives the bytes taken over the wire, separately from the outcome's size.
    Outcome o = env.fetcher.fetch_one_counted(env.db, job_for("a/a.jar", body), counter);
    EXPECT_EQ(o, Outcome::downloaded(lib_url("a/a.jar"), 5000));
    EXPECT_EQ(testutil::read_file(env.stored("a/a.jar")), body);
    EXPECT_EQ(counter, 5000u);  // the 404's body is not counted

    auto reqs = env.server.requests();
    // Exactly two requests, mirror first: candidates are tried in resolver order, and the 404 ends
    // the mirror attempt.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].host, "mirror.test");
    EXPECT_EQ(reqs[1].host, "libraries.minecraft.net");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.user_agent, "nuvra-launcher/0.4.4");
        EXPECT_NE(r.accept_encoding.find("gzip"), std::string::npos);
        EXPECT_NE(r.accept_encoding.find("br"), std::string::npos);
        // No part file existed, so neither request may ask for a range.
        EXPECT_FALSE(r.range);
    }
    auto row = row_of(env.db, lib_url("a/a.jar"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "done");
    EXPECT_EQ(row->attempts, 0);  // fetch_one writes no "pending" row first
    EXPECT_EQ(row->rel_path, env.stored("a/a.jar").string());
    EXPECT_EQ(row->size, 5000);
    EXPECT_FALSE(row->last_error);

    // Now in the store: answered without a request or a journal write, with or without a hash.
    env.server.clear_log();
    EXPECT_EQ(env.fetcher.fetch_one(env.db, job_for("a/a.jar", body)), Outcome::cached());
    // Even a job with neither hash nor size is answered from the store. Such a job would be
    // refused over plain http if it had to be downloaded (see
    // UncheckedBytesAreNeverTakenOverPlainHttp).
    EXPECT_EQ(env.fetcher.fetch_one(env.db, Job{lib_url("a/a.jar"), std::nullopt, std::nullopt}), Outcome::cached());
    EXPECT_TRUE(env.server.requests().empty());
    // attempts stays 0, so neither cached answer touched the journal.
    EXPECT_EQ(row_of(env.db, lib_url("a/a.jar"))->attempts, 0);
}

TEST(FetchOne, GzipBodiesAreDecodedBeforeHashing) {
    Env env;
    std::string body(20000, 'z');
    // The mirror sends the body gzip-encoded. The hash in job_for is of the plain body, so only
    // the decoded bytes can match.
    env.server.route(mirror_path("g.json"), FakeRoute{.mode = FakeRoute::Mode::gzip, .body = body});
    std::atomic<uint64_t> counter{0};
    Outcome o = env.fetcher.fetch_one_counted(env.db, job_for("g.json", body), counter);
    // The outcome names the mirror URL because the mirror delivered.
    EXPECT_EQ(o, Outcome::downloaded(mirror_url("g.json"), 20000));
    EXPECT_EQ(counter, 20000u);  // decoded bytes
    EXPECT_EQ(testutil::read_file(env.stored("g.json")), body);
}

TEST(FetchOne, WrongBytesFromTheMirrorFallBackToUpstream) {
    Env env;
    std::string body = bytes_of(3000, 2);
    // The mirror sends bytes other than the file's, so its attempt fails the hash check and
    // upstream follows.
    env.server.route(mirror_path("w.jar"), FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = body});
    env.server.serve(up_path("w.jar"), body);
    std::atomic<uint64_t> counter{0};
    Outcome o = env.fetcher.fetch_one_counted(env.db, job_for("w.jar", body), counter);
    EXPECT_EQ(o, Outcome::downloaded(lib_url("w.jar"), 3000));
    // 3000 damaged bytes from the mirror plus 3000 good ones from upstream give 6000.
    EXPECT_EQ(counter, 6000u);  // the failed attempt's bytes count too
    EXPECT_EQ(testutil::read_file(env.stored("w.jar")), body);
    // The failed attempt's part is removed, not left for the upstream attempt to resume.
    EXPECT_FALSE(fs::exists(env.part("w.jar")));
}

TEST(FetchOne, EveryCandidateFailingJoinsTheirErrors) {
    Env env;
    std::string body = bytes_of(100, 3);
    std::string wrong = body;
    // The expected "got" hash in the message is of each byte XORed with 0x5a, which is what the
    // wrong_bytes route must have sent for the text to match.
    for (char& c : wrong) c = char(c ^ 0x5a);
    env.server.route(mirror_path("f.jar"), FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = body});
    env.server.route(up_path("f.jar"), FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    Job job = job_for("f.jar", body);

    // Candidate errors in try order, each prefixed with its candidate URL and joined by " | ". The
    // thrown text wraps this in "all sources failed for <job url>: ".
    std::string joined = fmt::format("{}: hash mismatch for {}: expected {}, got {} | {}: HTTP 503 Service Unavailable",
                                     mirror_url("f.jar"), env.stored("f.jar").string(), *job.sha1,
                                     digest::sha1_hex(wrong), lib_url("f.jar"));
    EXPECT_EQ(error_of([&] { env.fetcher.fetch_one(env.db, job); }),
              fmt::format("all sources failed for {}: {}", job.url, joined));
    auto row = row_of(env.db, job.url);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "failed");
    // The journal keeps the joined errors without the outer prefix.
    EXPECT_EQ(row->last_error, joined);
    EXPECT_FALSE(fs::exists(env.stored("f.jar")));
    EXPECT_FALSE(fs::exists(env.part("f.jar")));

    // A second failure counts one more attempt and keeps the first write's columns.
    env.fetcher.journal(env.db, Job{job.url, std::nullopt, std::nullopt}, "failed", "again");
    row = row_of(env.db, job.url);
    EXPECT_EQ(row->attempts, 1);
    EXPECT_EQ(row->sha1, job.sha1);
    EXPECT_EQ(row->size, 100);
    EXPECT_EQ(row->last_error, "again");
}

TEST(FetchOne, ConnectionFailuresNameTheRequest) {
    // Nothing listens on the connect-to port: the mirror's connection is refused.
    testutil::TempDir tmp;
    auto db = db::share(db::open(tmp.path() / "launcher.db"));
    // The port of a server destroyed at the end of the block below, which the existing comment
    // takes as closed.
    int closed_port;
    {
        testutil::FakeServer s;
        closed_port = s.port();
    }
    fetch::Options o;
    o.connect_to = {"mirror.test::127.0.0.1:" + std::to_string(closed_port),
                    "libraries.minecraft.net::127.0.0.1:" + std::to_string(closed_port)};
    auto f = fetch::Fetcher::create(mirror::Resolver{tmp.path() / "store", {kMirror}, {}}, tmp.path() / "store", 16, o);
    // A 40-character hash keeps the plain-http refusal of unhashed downloads out of the way, so
    // connecting is what fails.
    std::string text = error_of([&] { f.fetch_one(db, Job{lib_url("c.jar"), std::string(40, 'a'), std::nullopt}); });
    // Each candidate's text is "<url>: GET <url>: " plus the transport's own message, which
    // varies, so only the prefixes are compared.
    EXPECT_TRUE(text.starts_with(fmt::format("all sources failed for {}: {}: GET {}: ", lib_url("c.jar"),
                                             mirror_url("c.jar"), mirror_url("c.jar"))))
        << text;
    EXPECT_NE(text.find(fmt::format(" | {}: GET {}: ", lib_url("c.jar"), lib_url("c.jar"))), std::string::npos) << text;
}

TEST(FetchOne, UrlsTheStoreDoesNotCarryAreNeverRequested) {
    Env env;
    // The resolver only knows the library URLs, so this URL is its own only candidate, and the
    // store has no path for it.
    Job job{"http://example.invalid/file.bin", std::string(40, 'a'), 7};
    EXPECT_EQ(error_of([&] { env.fetcher.fetch_one(env.db, job); }),
              "all sources failed for http://example.invalid/file.bin: http://example.invalid/file.bin: store does "
              "not carry http://example.invalid/file.bin");
    // The refusal happens before any connection is made.
    EXPECT_TRUE(env.server.requests().empty());
    auto row = row_of(env.db, job.url);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "failed");
    // A failed row is still written, with an empty rel_path because the store gave no path.
    EXPECT_EQ(row->rel_path, "");
}

TEST(FetchOne, UncheckedBytesAreNeverTakenOverPlainHttp) {
    std::string body = bytes_of(800, 4);
    {
        Env env;
        env.server.serve(mirror_path("n.jar"), body);
        env.server.serve(up_path("n.jar"), body);
        Job job{lib_url("n.jar"), std::nullopt, std::nullopt};
        // With no SHA-1, both plain-http candidates are refused before a request, and each refusal
        // joins the failure text.
        EXPECT_EQ(error_of([&] { env.fetcher.fetch_one(env.db, job); }),
                  fmt::format("all sources failed for {0}: {1}: refusing a download without a SHA-1 over plain http | "
                              "{0}: refusing a download without a SHA-1 over plain http",
                              job.url, mirror_url("n.jar")));
        EXPECT_TRUE(env.server.requests().empty());
    }
    {
        // An origin trusted like https is used as usual; others still are not.
        Env env(16, [](fetch::Options& o) { o.trusted_http_origins = {kLibHost}; });
        env.server.serve(mirror_path("n.jar"), body);
        env.server.serve(up_path("n.jar"), body);
        Job job{lib_url("n.jar"), std::nullopt, std::nullopt};
        // Upstream's origin is trusted, so it downloads without a hash. The mirror is still
        // refused, which is why it gets no hit.
        EXPECT_EQ(env.fetcher.fetch_one(env.db, job), Outcome::downloaded(lib_url("n.jar"), 800));
        EXPECT_EQ(env.server.hits(mirror_path("n.jar")), 0u);
        EXPECT_EQ(testutil::read_file(env.stored("n.jar")), body);
    }
    // A Fetcher with default options, used only for the origin check.
    fetch::Fetcher plain;
    plain.options.trusted_http_origins = {"http://host:8080"};
    EXPECT_TRUE(plain.trusted_without_hash("https://anything/x"));
    EXPECT_TRUE(plain.trusted_without_hash("http://host:8080/x"));
    EXPECT_FALSE(plain.trusted_without_hash("http://host:80801/x"));
    EXPECT_FALSE(plain.trusted_without_hash("http://host/x"));
}

TEST(Fetch, LoopbackHttpIsThisMachineOnly) {
    struct Case {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:9001/base", true},
        {"http://127.1.2.3", true},
        {"http://localhost:8080/", true},
        {"http://[::1]:9001/x", true},
        {"http://[::1]", true},
        {"https://127.0.0.1/x", false},  // https is no plain http
        {"http://127.0.0.1.example.org/x", false},
        {"http://127.example.org:80/", false},
        {"http://127.0.0.1@example.org/x", false},
        {"http://127.0.0.1:80@example.org/x", false},
        {"http://[::1].example.org/x", false},
        {"http://localhost.example.org/x", false},
        {"http://10.0.0.1/x", false},
    };
    // Only plain http whose host is a 127.x address, "localhost" or [::1] counts. A loopback name
    // used as a prefix of another host, or as userinfo before '@', does not.
    for (const auto& c : cases) EXPECT_EQ(fetch::loopback_http(c.url), c.loopback) << c.url;
}

// ---- resuming ----

TEST(Resume, PartFilesAreContinuedOrRestarted) {
    struct Case {
        const char* name;
        FakeRoute::Mode mirror_mode;
        // The worked counts assume the 10000-byte body. "honoured": Range bytes=4000- is sent, the
        // rest comes back, and the counter grows by 6000. "ignored": the whole body comes back and
        // the counter grows by the full 10000. Both whole-part cases ask for bytes=10000- and
        // receive nothing from the mirror. The damaged one then takes all 10000 from upstream. A
        // 10100-byte part sends no Range at all.
        size_t part;        // bytes already in the part file
        std::string range;  // expected Range header of the first request
        uint64_t counted;   // bytes the counter grows by
        std::string from;   // candidate that delivers
        bool damaged = false;  // the part holds other bytes than the file's
    };
    const size_t size = 10000;
    std::string body = bytes_of(size, 5);
    const std::vector<Case> cases = {
        {"honoured", FakeRoute::Mode::ok, 4000, "bytes=4000-", size - 4000, mirror_url("r.jar")},
        {"ignored", FakeRoute::Mode::ignore_range, 4000, "bytes=4000-", size, mirror_url("r.jar")},
        // The part already holds everything (a run ended before its commit): 416, and the part is
        // committed once its hash checks out.
        {"whole part", FakeRoute::Mode::ok, size, "bytes=10000-", 0, mirror_url("r.jar")},
        // A whole part of the wrong bytes fails the check, is dropped, and upstream sends it all.
        {"whole part, damaged", FakeRoute::Mode::ok, size, "bytes=10000-", size, lib_url("r.jar"), true},
        // More than the file is declared to hold is no beginning of it: not read, not resumed.
        {"longer than the file", FakeRoute::Mode::ok, size + 100, "", size, mirror_url("r.jar"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.server.route(mirror_path("r.jar"), FakeRoute{.mode = c.mirror_mode, .body = body});
        env.server.serve(up_path("r.jar"), body);
        // A damaged part has the case's length but bytes from another seed; an intact part is the
        // body's own prefix.
        testutil::write_file(env.part("r.jar"), c.damaged ? bytes_of(c.part, 99) : body.substr(0, c.part));

        std::atomic<uint64_t> counter{0};
        Outcome o = env.fetcher.fetch_one_counted(env.db, job_for("r.jar", body), counter);
        EXPECT_EQ(o, Outcome::downloaded(c.from, size));
        EXPECT_EQ(counter, c.counted);
        EXPECT_EQ(testutil::read_file(env.stored("r.jar")), body);
        auto reqs = env.server.requests();
        ASSERT_FALSE(reqs.empty());
        // value_or("") lets a request without a Range header match a case that expects none.
        EXPECT_EQ(reqs[0].range.value_or(""), c.range);
        if (reqs.size() > 1) {
            // Whatever the first candidate left is not resumed by the next one.
            EXPECT_FALSE(reqs[1].range);  // the next candidate starts from zero
        }
    }
}

TEST(Resume, DownloadLeavesTheFailedAttemptsPart) {
    Env env;
    std::string body = bytes_of(1000, 6);
    // This route is never asked: download is given the upstream URL directly.
    env.server.route(mirror_path("p.jar"), FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = body});
    std::atomic<uint64_t> counter{0};
    // A stall leaves a part behind; download() does not remove it (fetch_one would).
    env.server.route(up_path("p.jar"),
                     FakeRoute{.mode = FakeRoute::Mode::stall, .body = body, .stall_after = 300, .stall_for = 10s});
    std::string text =
        error_of([&] { env.fetcher.download(env.db, job_for("p.jar", body), lib_url("p.jar"), counter); });
    EXPECT_TRUE(text.starts_with("reading response body: ")) << text;
    // Exactly the 300 bytes received before the stall remain in the part.
    EXPECT_EQ(fs::file_size(env.part("p.jar")), 300u);
    // download writes no journal row; fetch_one and fetch_all do.
    EXPECT_EQ(count_rows(env.db), 0);
}

// ---- stalls ----

TEST(Stall, AStalledBodyIsAbandonedForTheNextCandidate) {
    Env env;
    std::string body = bytes_of(50000, 7);
    // 1000 bytes then 120 s of silence. The 2 s low-speed window ends this long before the pause
    // would.
    env.server.route(mirror_path("s.jar"),
                     FakeRoute{.mode = FakeRoute::Mode::stall, .body = body, .stall_after = 1000, .stall_for = 120s});
    env.server.serve(up_path("s.jar"), body);
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = env.fetcher.fetch_one(env.db, job_for("s.jar", body));
    EXPECT_EQ(o, Outcome::downloaded(lib_url("s.jar"), 50000));
    // Well before the stall would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(Stall, AJobWithoutASizeIsEndedByTheStallBoundAndLeavesNoPart) {
    // A 1 s window cuts both stalled sources quickly.
    Env env(16, [](fetch::Options& o) { o.low_speed_window = 1s; });
    std::string body = bytes_of(50000, 12);
    for (const auto& path : {mirror_path("ns.jar"), up_path("ns.jar")}) {
        env.server.route(
            path, FakeRoute{.mode = FakeRoute::Mode::stall, .body = body, .stall_after = 3000, .stall_for = 120s});
    }
    // No size: the part is not kept for a later resume, per the checks below.
    Job job{lib_url("ns.jar"), digest::sha1_hex(body), std::nullopt};
    std::string text = error_of([&] { env.fetcher.fetch_one(env.db, job); });
    EXPECT_TRUE(text.starts_with("all sources failed for " + job.url + ": ")) << text;
    // The upstream attempt's own error follows the mirror's, after " | ".
    EXPECT_NE(text.find(" | " + lib_url("ns.jar") + ": reading response body: "), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(env.part("ns.jar")));
    EXPECT_FALSE(fs::exists(env.stored("ns.jar")));
}

// ---- declared sizes ----

namespace {

// Watches a download from another thread. Past `limit` bytes counted, or at a generous deadline, it
// raises the flag that cancels the transfers of the thread that made it, so a body that the engine
// never cuts ends the test instead of filling the disk. It notes the largest part file it saw.
class Watchdog {
  public:
    // thread_ is declared last, so it is built last. watch() therefore starts only after flag_,
    // scope_ and every other member it reads exist.
    Watchdog(const std::atomic<uint64_t>& counter, fs::path part, uint64_t limit)
        : counter_(counter), part_(std::move(part)), limit_(limit), thread_([this] { watch(); }) {}
    // stop_ is set under mu_ before the notify, so a waiting watch() cannot miss it. The join
    // comes before any member is destroyed.
    ~Watchdog() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool tripped() const { return tripped_; }
    uint64_t largest_part() const { return largest_part_; }

  private:
    // Polls about every 2 ms. A missing part file only sets ec and is skipped, so watching can
    // begin before the file exists.
    void watch() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::unique_lock lk(mu_);
        while (!stop_) {
            std::error_code ec;
            uint64_t n = fs::file_size(part_, ec);
            if (!ec) largest_part_ = std::max<uint64_t>(largest_part_, n);
            // The flag is raised at most once: past `limit` counted bytes, or 60 s after watching
            // began.
            if (!tripped_ && (counter_.load() > limit_ || std::chrono::steady_clock::now() > deadline)) {
                tripped_ = true;
                flag_->store(true);
            }
            cv_.wait_for(lk, 2ms, [&] { return stop_; });
        }
    }

    // scope_ is built from flag_, so it must be declared after it. It lives as long as the
    // Watchdog, on the thread that made it.
    http::CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
    http::CancelScope scope_{flag_};
    const std::atomic<uint64_t>& counter_;
    fs::path part_;
    uint64_t limit_;
    // Atomic because the test thread reads these while watch() writes them.
    std::atomic<bool> tripped_{false};
    std::atomic<uint64_t> largest_part_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_ and read in the wait predicate.
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

// A body that runs past the size its document declares can never be the file: the attempt fails as
// soon as it does (or as soon as the answer announces it), nothing past the size reaches the part
// file or the byte counter, the part goes, and the next source follows.
TEST(Size, ABodyPastTheDeclaredSizeFailsAtOnceAndTheNextSourceFollows) {
    const size_t size = 20000;
    const std::string body = bytes_of(size, 13);
    // The real 20000 bytes followed by 30000 others: the file's true start, with more after it.
    const std::string longer = body + bytes_of(30000, 14);
    struct Case {
        const char* name;
        FakeRoute mirror;
        size_t part = 0;    // bytes of the file already in a part file
        std::string error;  // what the mirror's attempt fails with, after "size mismatch for {path}: "
        bool refused = true;
    };
    // Cases 1 and 2 give no usable length up front, so the attempt must stop while reading, once
    // the 20000th byte is passed ("got more"). Cases 3 to 5 announce a length over 20000, and are
    // refused as soon as it is read. In case 3 only 100 bytes come before a stall, and the refusal
    // must not wait for them.
    const Case cases[] = {
        {"endless, no length announced", FakeRoute{.mode = FakeRoute::Mode::endless, .chunk = 16384}, 0,
         "expected 20000 bytes, got more"},
        {"the file and more, compressed (the length counts encoded bytes)",
         FakeRoute{.mode = FakeRoute::Mode::gzip, .body = longer}, 0, "expected 20000 bytes, got more"},
        {"a length past the size announced, 100 bytes sent",
         FakeRoute{.mode = FakeRoute::Mode::stall,
                   .body = std::string(100, 'x'),
                   .stall_after = 100,
                   .declared_length = size_t(2) << 30},
         0, "expected 20000 bytes, the answer announces 2147483648"},
        {"the file and more", FakeRoute{.mode = FakeRoute::Mode::stall, .body = longer, .stall_after = longer.size()},
         0, fmt::format("expected 20000 bytes, the answer announces {}", longer.size())},
        {"a resume whose rest runs past the size", FakeRoute{.body = longer}, 4000,
         fmt::format("expected 20000 bytes, the answer announces {}", longer.size())},
        // Not refused: a compressed answer may be longer than the file it decodes to.
        {"the file compressed to more than its size", FakeRoute{.mode = FakeRoute::Mode::gzip, .body = body}, 0, "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.server.route(mirror_path("big.jar"), c.mirror);
        env.server.serve(up_path("big.jar"), body);
        const Job job = job_for("big.jar", body);
        // Counted bytes past 20000 + 1 MiB can only mean an unbounded attempt, which the Watchdog
        // then cuts.
        const uint64_t limit = size + (1 << 20);  // well past what a bounded attempt can count

        // The one attempt from the mirror: its error, and its part gone with it.
        if (c.refused) {
            // A resume case starts from a good 4000-byte prefix, so only 16000 more bytes fit.
            if (c.part) testutil::write_file(env.part("big.jar"), body.substr(0, c.part));
            std::atomic<uint64_t> counter{0};
            std::string text;
            uint64_t largest = 0;
            {
                Watchdog dog(counter, env.part("big.jar"), limit);
                // The mirror on its own, through download, so its error text is seen unwrapped.
                text = error_of([&] { env.fetcher.download(env.db, job, mirror_url("big.jar"), counter); });
                EXPECT_FALSE(dog.tripped());
                largest = dog.largest_part();
            }
            EXPECT_EQ(text, fmt::format("size mismatch for {}: {}", env.stored("big.jar").string(), c.error));
            // Nothing past the declared size is counted. For the resume case that is 20000 − 4000
            // = 16000 bytes.
            EXPECT_LE(counter, size - c.part);
            // The part file never grew past the declared size, even for a moment.
            EXPECT_LE(largest, size);
            EXPECT_FALSE(fs::exists(env.part("big.jar")));
            EXPECT_FALSE(fs::exists(env.stored("big.jar")));
        }

        // Over the candidates: the mirror's attempt fails the same way and upstream delivers.
        if (c.part) testutil::write_file(env.part("big.jar"), body.substr(0, c.part));
        std::atomic<uint64_t> counter{0};
        Outcome o;
        {
            Watchdog dog(counter, env.part("big.jar"), limit);
            o = env.fetcher.fetch_one_counted(env.db, job, counter);
            EXPECT_FALSE(dog.tripped());
            EXPECT_LE(dog.largest_part(), size);
        }
        // A refused mirror leaves upstream to deliver. The gzip case that is not refused is taken
        // from the mirror.
        EXPECT_EQ(o, Outcome::downloaded(c.refused ? lib_url("big.jar") : mirror_url("big.jar"), size));
        // The refused mirror's share (at most size − part) plus upstream's full size. For the
        // resume case that is 16000 + 20000 = 36000.
        EXPECT_LE(counter, c.refused ? 2 * size - c.part : size);
        EXPECT_EQ(testutil::read_file(env.stored("big.jar")), body);
        EXPECT_FALSE(fs::exists(env.part("big.jar")));
    }
}

// A file longer than its document says fails on every source, and nothing of it stays behind.
TEST(Size, AFileLongerThanItsDeclaredSizeFailsEverywhere) {
    Env env;
    std::string body = bytes_of(4000, 15);
    env.server.serve(mirror_path("small.jar"), body);
    env.server.route(up_path("small.jar"), FakeRoute{.mode = FakeRoute::Mode::gzip, .body = body});
    // A declared size of 10 against a 4000-byte file. The mirror's plain answer announces 4000 and
    // is refused from that. Upstream's gzip answer is refused once the decoded bytes pass 10.
    Job job{lib_url("small.jar"), digest::sha1_hex(body), 10};
    std::vector<fetch::Progress> seen;
    fetch::Report r = env.fetcher.fetch_all(env.db, {job}, [&](const fetch::Progress& p) { seen.push_back(p); });
    ASSERT_EQ(r.failures.size(), 1u);
    const std::string path = env.stored("small.jar").string();
    EXPECT_EQ(r.failures[0].second,
              fmt::format("all sources failed for {0}: {1}: size mismatch for {2}: expected 10 bytes, the answer "
                          "announces 4000 | {0}: size mismatch for {2}: expected 10 bytes, got more",
                          job.url, mirror_url("small.jar"), path));
    ASSERT_FALSE(seen.empty());
    // Neither source got a byte counted, since none past 10 is counted and the refusals come
    // first.
    EXPECT_EQ(seen.back().bytes, 0u);
    // The total stays the declared 10: nothing was taken beyond it.
    EXPECT_EQ(seen.back().total_bytes, 10u);
    EXPECT_FALSE(fs::exists(env.part("small.jar")));
    EXPECT_FALSE(fs::exists(env.stored("small.jar")));
}

// A job whose document declares no size (or a size of 0) is held to the cap of its kind, counted
// after decoding: past it the attempt fails as a body past a declared size does, naming the file
// and the bound, its part goes, and the next source follows. A body of the cap itself is taken.
TEST(Size, AJobWithoutASizeIsHeldToTheCapOfItsKind) {
    // 48 KiB = 49152 and 96 KiB = 98304, the bounds named in the expected errors.
    const uint64_t document_cap = 48 * 1024, file_cap = 96 * 1024;
    auto capped = [&](fetch::Options& o) {
        o.document_cap = document_cap;
        o.file_cap = file_cap;
    };
    // Ends only after 64 MiB, far past either cap, so only the cap can stop it sooner.
    const FakeRoute endless{.mode = FakeRoute::Mode::endless, .chunk = 16384, .ends_after = size_t(64) << 20};
    // 8 MiB of one byte compresses small: the decoded count, not the wire, must trip the cap.
    const FakeRoute run_on{.mode = FakeRoute::Mode::gzip, .body = std::string(size_t(8) << 20, 'x')};
    // Announces 2 GiB but sends 100 bytes then stalls, so the refusal has to come from the length
    // alone.
    const FakeRoute announced{.mode = FakeRoute::Mode::stall,
                              .body = std::string(100, 'x'),
                              .stall_after = 100,
                              .declared_length = size_t(2) << 30};
    struct Case {
        const char* name;
        fetch::Kind kind;
        std::optional<uint64_t> size;
        FakeRoute mirror;
        std::string error;  // after "size mismatch for {path}: "
    };
    const Case cases[] = {
        {"a document, endless", fetch::Kind::document, std::nullopt, endless, "expected at most 49152 bytes, got more"},
        {"a document, a gzip run-on", fetch::Kind::document, std::nullopt, run_on,
         "expected at most 49152 bytes, got more"},
        {"a document, announced longer", fetch::Kind::document, std::nullopt, announced,
         "expected at most 49152 bytes, the answer announces 2147483648"},
        {"a file, endless", fetch::Kind::file, std::nullopt, endless, "expected at most 98304 bytes, got more"},
        {"a file, a gzip run-on", fetch::Kind::file, std::nullopt, run_on, "expected at most 98304 bytes, got more"},
        {"a file of size 0, endless", fetch::Kind::file, 0, endless, "expected at most 98304 bytes, got more"},
        {"a document of size 0, a gzip run-on", fetch::Kind::document, 0, run_on,
         "expected at most 49152 bytes, got more"},
        {"a file, announced longer", fetch::Kind::file, std::nullopt, announced,
         "expected at most 98304 bytes, the answer announces 2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env(16, capped);
        const uint64_t cap = c.kind == fetch::Kind::document ? document_cap : file_cap;
        // The upstream copy is the cap itself: a file at its bound is whole.
        const std::string body = bytes_of(cap, 21);
        env.server.route(mirror_path("nosize.jar"), c.mirror);
        env.server.serve(up_path("nosize.jar"), body);
        // The job's fourth field is the kind, which picks the cap. A size of 0 selects the cap
        // just as nullopt does.
        const Job job{lib_url("nosize.jar"), digest::sha1_hex(body), c.size, c.kind};
        // Beyond the cap plus 4 MiB a body is counted as unbounded, and the Watchdog cuts it.
        const uint64_t limit = cap + (4 << 20);  // well past what a bounded attempt can count

        std::atomic<uint64_t> counter{0};
        std::string text;
        {
            Watchdog dog(counter, env.part("nosize.jar"), limit);
            text = error_of([&] { env.fetcher.download(env.db, job, mirror_url("nosize.jar"), counter); });
            EXPECT_FALSE(dog.tripped());
            // The part never held more than the cap.
            EXPECT_LE(dog.largest_part(), cap);
        }
        EXPECT_EQ(text, fmt::format("size mismatch for {}: {}", env.stored("nosize.jar").string(), c.error));
        EXPECT_LE(counter, cap);
        EXPECT_FALSE(fs::exists(env.part("nosize.jar")));
        EXPECT_FALSE(fs::exists(env.stored("nosize.jar")));

        // Reset so the full fetch's count starts fresh within the same Env.
        counter = 0;
        Outcome o;
        {
            Watchdog dog(counter, env.part("nosize.jar"), limit);
            o = env.fetcher.fetch_one_counted(env.db, job, counter);
            EXPECT_FALSE(dog.tripped());
        }
        // Upstream's body of exactly the cap (49152 or 98304 bytes) is accepted: the cap is
        // inclusive.
        EXPECT_EQ(o, Outcome::downloaded(lib_url("nosize.jar"), cap));
        EXPECT_EQ(testutil::read_file(env.stored("nosize.jar")), body);
        EXPECT_FALSE(fs::exists(env.part("nosize.jar")));
    }
}

// A size of 0 is what documents write for a size they do not know: with a right hash the file is
// taken. A nonzero size shorter than the file still fails on every source, saying the document's
// size and that the answer is longer.
TEST(Size, ASizeOfZeroCountsAsNoneAndAShortSizeFailsARightHash) {
    struct Case {
        const char* name;
        uint64_t size;
        bool taken;
    };
    const std::string body = bytes_of(5000, 22);
    const Case cases[] = {
        {"a size of 0", 0, true},
        {"one byte short", body.size() - 1, false},
        {"a size of 1", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.server.serve(mirror_path("z.jar"), body);
        // The mirror answers plainly and so announces the real length. Upstream gzips, so only the
        // decoded count can exceed a declared size.
        env.server.route(up_path("z.jar"), FakeRoute{.mode = FakeRoute::Mode::gzip, .body = body});
        const Job job{lib_url("z.jar"), digest::sha1_hex(body), c.size};
        fetch::Report r = env.fetcher.fetch_all(env.db, {job}, {});
        if (c.taken) {
            // A size of 0 acts as no size: the hash alone decides, and 5000 bytes are taken.
            EXPECT_TRUE(r.failures.empty()) << (r.failures.empty() ? "" : r.failures[0].second);
            EXPECT_EQ(r.downloaded, 1u);
            EXPECT_EQ(testutil::read_file(env.stored("z.jar")), body);
            continue;
        }
        ASSERT_EQ(r.failures.size(), 1u);
        const std::string path = env.stored("z.jar").string();
        // Short sizes fail in two ways. The mirror is refused from its announced 5000; for "one
        // byte short" that is "expected 4999 bytes, the answer announces 5000". Upstream is
        // refused once its decoded bytes pass the size.
        EXPECT_EQ(r.failures[0].second,
                  fmt::format("all sources failed for {0}: {1}: size mismatch for {2}: expected {3} bytes, the answer "
                              "announces {4} | {0}: size mismatch for {2}: expected {3} bytes, got more",
                              job.url, mirror_url("z.jar"), path, c.size, body.size()));
        EXPECT_FALSE(fs::exists(env.part("z.jar")));
        EXPECT_FALSE(fs::exists(env.stored("z.jar")));
    }
}

// ---- batches ----

TEST(Batch, RunsAtMostLimitAtOnceAndReusesConnections) {
    Env env;
    // A 5 ms latency per request keeps transfers overlapping long enough for concurrency to be
    // measured.
    env.server.set_latency(5ms);
    std::vector<Job> jobs;
    uint64_t total_bytes = 0;
    for (int i = 0; i < 200; ++i) {
        std::string name = fmt::format("many/{}.bin", i);
        // Sizes 100 to 299, so total_bytes is 200 × 100 + (0 + … + 199) = 20000 + 19900 = 39900.
        std::string body = bytes_of(100 + i, 100 + i);
        env.server.serve(mirror_path(name), body);
        jobs.push_back(job_for(name, body));
        total_bytes += body.size();
    }
    std::vector<fetch::Progress> seen;
    fetch::Report r = env.fetcher.fetch_all(env.db, jobs, [&](const fetch::Progress& p) { seen.push_back(p); });

    EXPECT_TRUE(r.failures.empty()) << (r.failures.empty() ? "" : r.failures[0].second);
    EXPECT_EQ(r.downloaded, 200u);
    EXPECT_EQ(r.bytes, total_bytes);
    // No more than the limit of 16 in flight, and at least two at once, so the batch really ran in
    // parallel.
    EXPECT_LE(env.server.max_in_flight(), 16u);
    EXPECT_GE(env.server.max_in_flight(), 2u);
    // Fewer than 40 connections for 200 requests: connections are reused.
    EXPECT_LT(env.server.connections(), 40u);
    // Every job ends "done" with attempts at 1 in a batch, unlike fetch_one's 0.
    EXPECT_EQ(count_rows(env.db, "state = 'done' AND attempts = 1"), 200);

    ASSERT_GE(seen.size(), 200u);
    EXPECT_EQ(seen.back().done, 200u);
    EXPECT_EQ(seen.back().total, 200u);
    EXPECT_EQ(seen.back().total_bytes, total_bytes);
    EXPECT_EQ(seen.back().bytes, total_bytes);
    // The done count never goes back between hand-overs.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].done, seen[i - 1].done);
}

TEST(Batch, MixedOutcomesAddUpAndTheJournalFollows) {
    Env env;
    std::string a = bytes_of(700, 8), b = bytes_of(900, 9), c = bytes_of(300, 10);
    env.server.serve(mirror_path("m/a.jar"), a);
    env.server.serve(mirror_path("m/b.jar"), b);
    // c is already in the store; "bad" fails everywhere; the mirror's copy of w is damaged, and of
    // ww both copies are.
    testutil::write_file(env.stored("m/c.jar"), c);
    // A job whose hash matches nothing the server has.
    Job bad{lib_url("m/bad.jar"), std::string(40, 'f'), 5};
    std::string w = bytes_of(600, 11);
    env.server.route(mirror_path("m/w.jar"), FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = w});
    env.server.serve(up_path("m/w.jar"), w);
    for (const auto& path : {mirror_path("m/ww.jar"), up_path("m/ww.jar")})
        env.server.route(path, FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = w});

    std::vector<Job> jobs = {job_for("m/a.jar", a),
                             job_for("m/c.jar", c),
                             bad,
                             job_for("m/b.jar", b),
                             job_for("m/w.jar", w),
                             job_for("m/ww.jar", w),
                             Job{lib_url("m/a.jar"), std::string(40, '0'), 1}};  // a repeat: dropped
    int64_t rows_at_first_callback = -1;
    std::vector<fetch::Progress> seen;
    fetch::Report r = env.fetcher.fetch_all(env.db, jobs, [&](const fetch::Progress& p) {
        // Measured on the first hand-over only, before any job can have finished.
        if (rows_at_first_callback < 0) rows_at_first_callback = count_rows(env.db);
        seen.push_back(p);
    });

    EXPECT_EQ(rows_at_first_callback, 6);  // every row written before anything finished downloading
    EXPECT_EQ(r.cached, 1u);
    EXPECT_EQ(r.downloaded, 3u);
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.cached + r.downloaded + r.failures.size(), 6u);
    // r.bytes adds the sizes of downloaded files only (a 700, b 900, w 600): not cached c, and not
    // any damaged copy.
    EXPECT_EQ(r.bytes, 700u + 900u + 600u);
    std::map<std::string, std::string> failed(r.failures.begin(), r.failures.end());
    ASSERT_TRUE(failed.contains(bad.url));
    EXPECT_TRUE(failed[bad.url].starts_with("all sources failed for " + bad.url + ": ")) << failed[bad.url];
    ASSERT_TRUE(failed.contains(lib_url("m/ww.jar")));
    const std::string& ww = failed[lib_url("m/ww.jar")];
    EXPECT_NE(ww.find(mirror_url("m/ww.jar") + ": hash mismatch for "), std::string::npos) << ww;
    EXPECT_NE(ww.find(" | " + lib_url("m/ww.jar") + ": hash mismatch for "), std::string::npos) << ww;
    EXPECT_EQ(testutil::read_file(env.stored("m/w.jar")), w);
    EXPECT_EQ(row_of(env.db, lib_url("m/w.jar"))->state, "done");

    EXPECT_EQ(row_of(env.db, lib_url("m/a.jar"))->state, "done");
    EXPECT_EQ(row_of(env.db, lib_url("m/a.jar"))->sha1, digest::sha1_hex(a));  // the first job's, not the repeat's
    EXPECT_EQ(row_of(env.db, lib_url("m/c.jar"))->state, "pending");           // cached: no row of its own
    EXPECT_EQ(row_of(env.db, bad.url)->state, "failed");
    EXPECT_EQ(row_of(env.db, bad.url)->attempts, 1);
    // One mirror hit for a: the repeated job never reached the network.
    EXPECT_EQ(env.server.hits(mirror_path("m/a.jar")), 1u);

    ASSERT_FALSE(seen.empty());
    const auto& last = seen.back();
    EXPECT_EQ(last.done, 6u);
    EXPECT_EQ(last.total, 6u);
    EXPECT_EQ(last.failed, 2u);
    // The declared sizes, and the damaged copies of w and ww received besides (600 bytes each).
    EXPECT_EQ(last.total_bytes, 700u + 300u + 5u + 900u + 600u + 600u + 600u + 600u);
    // Counted bytes: a 700, b 900, w 600 damaged plus 600 good, ww 600 + 600 damaged. c was cached
    // and bad got nothing counted.
    EXPECT_EQ(last.bytes, 700u + 900u + 1200u + 1200u);
    EXPECT_FALSE(last.current.empty());
}

TEST(Batch, TheByteTotalCountsWhatFilesReallyTookAndIsNeverPassed) {
    struct File {
        std::string name;
        size_t size;
        std::optional<uint64_t> declared;  // none: the job carries no size
        bool damaged_mirror = false;       // the mirror's copy fails its hash first
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        uint64_t total;  // the last total handed over
    } cases[] = {
        {"files without a size beside sized ones",
         {{"t/a.jar", 5000, 5000}, {"t/lib1.jar", 3000, {}}, {"t/lib2.jar", 7000, {}}, {"t/b.jar", 100, 100}},
         15100},
        {"a failed attempt before the good copy", {{"t/a.jar", 5000, 5000}, {"t/w.jar", 2000, 2000, true}}, 9000},
        {"no size declared at all: the page counts files", {{"t/lib1.jar", 3000, {}}, {"t/lib2.jar", 700, {}}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        std::vector<Job> jobs;
        uint64_t received = 0;
        for (size_t i = 0; i < c.files.size(); ++i) {
            const File& f = c.files[i];
            std::string body = bytes_of(f.size, unsigned(40 + i));
            if (f.damaged_mirror) {
                env.server.route(mirror_path(f.name), FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = body});
                env.server.serve(up_path(f.name), body);
                // A damaged mirror copy is received in full on top of the good one, so it adds its
                // size once more.
                received += f.size;
            } else {
                env.server.serve(mirror_path(f.name), body);
            }
            received += f.size;
            jobs.push_back(Job{lib_url(f.name), digest::sha1_hex(body), f.declared});
        }
        std::vector<fetch::Progress> seen;
        fetch::Report r = env.fetcher.fetch_all(env.db, jobs, [&](const fetch::Progress& p) { seen.push_back(p); });
        EXPECT_TRUE(r.failures.empty());
        ASSERT_FALSE(seen.empty());
        for (const auto& p : seen) {
            if (c.total > 0) {
                // While any size is known, the counted bytes never run past the total handed over.
                EXPECT_LE(p.bytes, p.total_bytes) << p.done << "/" << p.total;
            } else {
                EXPECT_EQ(p.total_bytes, 0u);
            }
        }
        EXPECT_EQ(seen.back().bytes, received);
        EXPECT_EQ(seen.back().total_bytes, c.total);
    }
}

// Every byte of a file is in before the file is checked and committed. While commits wait (here for
// the database, which the test holds once the downloads have begun) the bar stays short of full: it
// is full once, with the last file.
TEST(Batch, TheBarIsFullOnlyWithTheLastFile) {
    struct File {
        std::string name;
        std::optional<uint64_t> declared;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
    } cases[] = {
        {"every size declared", {{"bar/a.jar", 3000}, {"bar/b.jar", 5000}, {"bar/c.jar", 700}, {"bar/d.jar", 1}}},
        {"a file without a size beside sized ones", {{"bar/a.jar", 3000}, {"bar/lib.jar", {}}, {"bar/b.jar", 5000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        std::vector<Job> jobs;
        uint64_t received = 0;
        for (size_t i = 0; i < c.files.size(); ++i) {
            const File& f = c.files[i];
            // A job without a size gets 4000 bytes.
            std::string body = bytes_of(f.declared.value_or(4000), unsigned(80 + i));
            env.server.serve(mirror_path(f.name), body);
            jobs.push_back(Job{lib_url(f.name), digest::sha1_hex(body), f.declared});
            received += body.size();
        }
        // The gate lets the test hold the database and so keep commits waiting (see the comment
        // above the test).
        testutil::DbGate gate(env.db);
        std::vector<fetch::Progress> seen;
        fetch::Report r = env.fetcher.fetch_all(env.db, jobs, [&](const fetch::Progress& p) {
            // The first hand-over comes after the journal's rows are written, before any transfer.
            if (seen.empty()) EXPECT_TRUE(gate.close());
            seen.push_back(p);
            // Every body is in and none is committed: let the commits go.
            if (p.done == 0 && p.bytes + 1 >= received) gate.open();
        });
        // Opened again in case the condition was never met, so the gate does not stay closed past
        // the batch.
        gate.open();
        EXPECT_TRUE(r.failures.empty());
        EXPECT_EQ(r.downloaded, c.files.size());
        ASSERT_FALSE(seen.empty());
        size_t full = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            const auto& p = seen[i];
            SCOPED_TRACE(fmt::format("event {} of {}: {}/{} files, {}/{} bytes", i + 1, seen.size(), p.done, p.total,
                                     p.bytes, p.total_bytes));
            // Every case has a sized job, so the total is never 0 here.
            ASSERT_GT(p.total_bytes, 0u);
            if (p.bytes >= p.total_bytes) ++full;
            // While a file is still uncommitted, the bar must stay strictly short of full.
            if (p.done < p.total) EXPECT_LT(p.bytes, p.total_bytes);
            if (i > 0) EXPECT_GE(p.bytes, seen[i - 1].bytes);
        }
        // Exactly one hand-over reaches full, and by the check above it must be the one with every
        // file done.
        EXPECT_EQ(full, 1u);
        EXPECT_EQ(seen.back().done, c.files.size());
        EXPECT_EQ(seen.back().bytes, received);
        // The final total equals the bytes received: declared sizes plus the 4000 taken by an
        // unsized job.
        EXPECT_EQ(seen.back().total_bytes, received);
        // The commits waited while every byte was in: some hand-over saw that.
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [&](const auto& p) { return p.done == 0 && p.bytes + 1 >= received; }));
    }
}

TEST(Batch, DeclaredSizesNearTheLimitSaturateTheTotal) {
    Env env;
    std::string body = bytes_of(100, 3);
    env.server.serve(mirror_path("big/a.jar"), body);
    env.server.serve(mirror_path("big/b.jar"), body);
    std::vector<fetch::Progress> seen;
    // (2^64 − 11) + 100 would wrap to 89. Each total must instead stay pinned at UINT64_MAX.
    env.fetcher.fetch_all(env.db,
                          {Job{lib_url("big/a.jar"), digest::sha1_hex(body), UINT64_MAX - 10},
                           Job{lib_url("big/b.jar"), digest::sha1_hex(body), body.size()}},
                          [&](const fetch::Progress& p) { seen.push_back(p); });
    ASSERT_FALSE(seen.empty());
    for (const auto& p : seen) EXPECT_EQ(p.total_bytes, UINT64_MAX);
}

TEST(Batch, EmptyListsAndLimitZero) {
    // A limit of 0 still lets the batch run: one transfer at a time.
    Env env(0);
    int calls = 0;
    fetch::Report empty = env.fetcher.fetch_all(env.db, {}, [&](const fetch::Progress&) { ++calls; });
    EXPECT_EQ(empty.cached + empty.downloaded + empty.failures.size(), 0u);
    EXPECT_EQ(count_rows(env.db), 0);
    // An empty list writes no rows and hands over progress at most once.
    EXPECT_LE(calls, 1);

    env.server.set_latency(5ms);
    std::vector<Job> jobs;
    for (int i = 0; i < 6; ++i) {
        std::string body = bytes_of(50, 20 + i);
        env.server.serve(mirror_path(fmt::format("z/{}", i)), body);
        jobs.push_back(job_for(fmt::format("z/{}", i), body));
    }
    fetch::Report r = env.fetcher.fetch_all(env.db, jobs, {});
    EXPECT_EQ(r.downloaded, 6u);
    // With limit 0 never more than one request was in flight, over six jobs with 5 ms latency
    // each.
    EXPECT_EQ(env.server.max_in_flight(), 1u);
}

TEST(Batch, AStalledFileFailsAndTheBatchGoesOn) {
    // Four slots, so the stalled file holds one while eight slow files share the rest.
    Env env(4);
    std::string body = bytes_of(40000, 30);
    for (const auto& path : {mirror_path("st.jar"), up_path("st.jar")}) {
        env.server.route(
            path, FakeRoute{.mode = FakeRoute::Mode::stall, .body = body, .stall_after = 500, .stall_for = 120s});
    }
    std::vector<Job> jobs = {job_for("st.jar", body)};
    for (int i = 0; i < 8; ++i) {
        std::string b = bytes_of(2000, 31 + i);
        // 500-byte chunks every 100 ms keep data flowing. Over the 2 s window these are slow but
        // never stalled, and finish in about 0.4 s each.
        env.server.route(mirror_path(fmt::format("ok/{}", i)),
                         FakeRoute{.mode = FakeRoute::Mode::slow, .body = b, .chunk = 500, .chunk_delay = 100ms});
        jobs.push_back(job_for(fmt::format("ok/{}", i), b));
    }
    auto t0 = std::chrono::steady_clock::now();
    fetch::Report r = env.fetcher.fetch_all(env.db, jobs, {});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the stalls were cut, not waited out
    EXPECT_EQ(r.downloaded, 8u);
    ASSERT_EQ(r.failures.size(), 1u);
    const std::string& text = r.failures[0].second;
    EXPECT_NE(text.find(mirror_url("st.jar") + ": reading response body: "), std::string::npos) << text;
    EXPECT_NE(text.find(" | " + lib_url("st.jar") + ": reading response body: "), std::string::npos) << text;
    // The stalled file's part is gone once both attempts have failed.
    EXPECT_FALSE(fs::exists(env.part("st.jar")));
}

TEST(Batch, TwoBatchesOfTheSameFilesShareTheWork) {
    Env env;
    // 20 ms latency keeps both batches in flight together, so they collide on the same paths.
    env.server.set_latency(20ms);
    std::vector<Job> jobs;
    for (int i = 0; i < 30; ++i) {
        std::string body = bytes_of(3000, 200 + i);
        env.server.serve(mirror_path(fmt::format("two/{}", i)), body);
        jobs.push_back(job_for(fmt::format("two/{}", i), body));
    }
    fetch::Report r1, r2;
    // The same job list from two threads against one Fetcher and one database.
    std::thread other([&] { r1 = env.fetcher.fetch_all(env.db, jobs, {}); });
    r2 = env.fetcher.fetch_all(env.db, jobs, {});
    other.join();
    for (const auto* r : {&r1, &r2}) {
        EXPECT_TRUE(r->failures.empty());
        EXPECT_EQ(r->cached + r->downloaded, 30u);
    }
    // Each file came over the wire once: a job that found its path busy waits and then finds it stored.
    EXPECT_EQ(r1.downloaded + r2.downloaded, 30u);
    // 30 requests in all, one per file, however the two batches split the work.
    EXPECT_EQ(env.server.requests().size(), 30u);
    for (const auto& j : jobs) {
        // Recovers the name by dropping kLibHost and the slash after it.
        std::string name = j.url.substr(kLibHost.size() + 1);
        EXPECT_EQ(digest::sha1_hex(testutil::read_file(env.stored(name))), *j.sha1);
    }
}

// Files whose store paths another writer holds without writing give up their slots while they wait,
// so the rest of the batch goes through first; at the bound they fail naming the other writer, and
// the progress counts them as waiting meanwhile.
TEST(Batch, FilesHeldByAStuckWriterWaitUpToTheBoundWithoutHoldingTheBatch) {
    // Two slots, and jobs whose store path is locked give up waiting after 3 s.
    Env env(2, [](fetch::Options& o) { o.writer_stall = 3s; });
    std::vector<Job> jobs;
    std::vector<store::WriteLock> held;
    for (int i = 0; i < 2; ++i) {
        std::string name = fmt::format("held/{}", i);
        std::string body = bytes_of(1000, 60 + i);
        env.server.serve(mirror_path(name), body);
        jobs.push_back(job_for(name, body));
        // These locks are held until `held` goes out of scope at the test's end, so both paths
        // stay locked for the whole batch.
        held.push_back(env.fetcher.store.lock_write(lib_url(name)));  // a writer that never writes
    }
    for (int i = 0; i < 6; ++i) {
        std::string name = fmt::format("free/{}", i);
        std::string body = bytes_of(1000, 70 + i);
        env.server.serve(mirror_path(name), body);
        jobs.push_back(job_for(name, body));
    }
    std::vector<std::string> finished;
    uint64_t most_waiting = 0;
    fetch::Report r = env.fetcher.fetch_all(env.db, jobs, [&](const fetch::Progress& p) {
        most_waiting = std::max(most_waiting, p.waiting.value_or(0));
        // Records a job's URL when the done count rises, giving the order in which jobs finished.
        if (p.done > finished.size()) finished.push_back(p.current);
    });
    EXPECT_EQ(r.downloaded, 6u);
    ASSERT_EQ(r.failures.size(), 2u);
    for (const auto& [url, text] : r.failures)
        EXPECT_EQ(text, url + " is being written by another download of this launcher");
    ASSERT_EQ(finished.size(), 8u);
    // The two held jobs finished last, after every free job went through.
    std::vector<std::string> last(finished.end() - 2, finished.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{lib_url("held/0"), lib_url("held/1")}));
    // Both held jobs were counted as waiting at the same time.
    EXPECT_EQ(most_waiting, 2u);
    // A job waiting on a locked path never sends a request.
    EXPECT_EQ(env.server.hits(mirror_path("held/0")) + env.server.hits(mirror_path("held/1")), 0u);
}

TEST(Batch, UrlsSharingAStorePathNeverRemoveEachOthersPart) {
    // Both Maven hosts keep their files under "maven/". When one job's damaged mirror copy fails
    // its commit, the other job of that path may already be writing its own part from upstream:
    // clearing up after the failure must leave that part alone.
    for (int round = 0; round < 20; ++round) {
        // Repeated 20 times because the clash depends on timing between two jobs of one path.
        SCOPED_TRACE(round);
        Env env;
        std::vector<Job> jobs;
        for (int i = 0; i < 8; ++i) {
            std::string body = bytes_of(20000, 900 + i);
            std::string rel = fmt::format("org/x/{}.jar", i);
            // The mirror copy of each shared path is damaged. Upstream, under the bare path, has
            // it right.
            env.server.route("/m/maven/" + rel, FakeRoute{.mode = FakeRoute::Mode::wrong_bytes, .body = body});
            env.server.serve("/" + rel, body);
            // Two URLs per relative path, on different hosts, that the store keeps at one path
            // under "maven/".
            for (const char* host : {"http://maven.fabricmc.net/", "http://maven.minecraftforge.net/"})
                jobs.push_back(Job{host + rel, digest::sha1_hex(body), body.size()});
        }
        fetch::Report r = env.fetcher.fetch_all(env.db, jobs, {});
        EXPECT_EQ(r.cached + r.downloaded + r.failures.size(), 16u);
        // Any failure here would come from one job clearing up a part the other job of the path
        // was writing.
        ASSERT_TRUE(r.failures.empty()) << r.failures[0].first << ": " << r.failures[0].second;
        for (int i = 0; i < 8; ++i) {
            // Checks the file at its path under the store root, not through path_for.
            fs::path p = env.fetcher.store.root / fmt::format("maven/org/x/{}.jar", i);
            EXPECT_EQ(testutil::read_file(p), bytes_of(20000, 900 + i));
        }
    }
}

// ---- what stands in the store's way ----

// Every entry below `dir`, links not followed: its kind, and a file's bytes or a link's target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // recursive_directory_iterator does not follow directory links by default, so a link is listed
    // but what it points to is not.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // Keys are relative to `dir`, so snapshots of one folder taken at different times compare
        // directly.
        std::string rel = it->path().lexically_relative(dir).string();
        auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(st)) {
            out[rel] = "file " + testutil::read_file(it->path());
        } else {
            out[rel] = fs::is_directory(st) ? "folder" : "other";
        }
    }
    return out;
}

TEST(Store, WrongKindsOnTheWayToAStoreFileAreReplaced) {
    // The file goes to store/libraries/w/a/b.jar; "a" is the folder above it.
    struct Case {
        const char* what;
        // `folder` is the stored file's parent, `file` the stored path itself, and `outside` a
        // folder the engine must never write into.
        std::function<void(const fs::path& folder, const fs::path& file, const fs::path& outside)> plant;
    };
    const std::string body = bytes_of(3000, 77);
    const std::vector<Case> cases = {
        {"a regular file at a folder", [](auto& folder, auto&, auto&) { testutil::write_file(folder, "junk"); }},
        {"a FIFO at a folder",
         [](auto& folder, auto&, auto&) {
             fs::create_directories(folder.parent_path());
             ASSERT_EQ(::mkfifo(folder.c_str(), 0644), 0);
         }},
        {"a link to a folder outside at a folder",
         [](auto& folder, auto&, auto& outside) {
             fs::create_directories(folder.parent_path());
             fs::create_symlink(outside, folder);
         }},
        {"a link to a folder outside at a folder, holding a file of that name with other bytes",
         [](auto& folder, auto& file, auto& outside) {
             testutil::write_file(outside / file.filename(), "someone else's");
             fs::create_directories(folder.parent_path());
             fs::create_symlink(outside, folder);
         }},
        {"a folder at the final name",
         [](auto&, auto& file, auto&) {
             fs::create_directories(file / "deeper/still");
             testutil::write_file(file / "deeper/junk", "junk");
         }},
        {"a FIFO at the final name",
         [](auto& folder, auto& file, auto&) {
             fs::create_directories(folder);
             ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
         }},
        {"a dangling link at the final name",
         [](auto& folder, auto& file, auto&) {
             fs::create_directories(folder);
             fs::create_symlink("nowhere", file);
         }},
        {"a link at the final name to a file outside with the right bytes",
         [&](auto& folder, auto& file, auto& outside) {
             testutil::write_file(outside / "same.jar", body);
             fs::create_directories(folder);
             // Even with the right bytes behind it, the link must give way to a regular file
             // (checked below with lstat).
             fs::create_symlink(outside / "same.jar", file);
         }},
        {"a folder at the part name",
         [](auto& folder, auto& file, auto&) {
             // The part is planted at "." + file name + ".part" beside the file.
             fs::path part = folder / ("." + file.filename().string() + ".part");
             fs::create_directories(part / "x");
             testutil::write_file(part / "x/y", "junk");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Env env;
        env.server.serve(mirror_path("w/a/b.jar"), body);
        const fs::path file = env.stored("w/a/b.jar");
        const fs::path outside = env.tmp.path() / "outside";
        // keep.txt makes the snapshot non-empty, so a deleted or replaced folder shows up in the
        // comparison.
        fs::create_directories(outside);
        testutil::write_file(outside / "keep.txt", "keep");
        c.plant(file.parent_path(), file, outside);
        const auto before = snapshot(outside);

        Job job = job_for("w/a/b.jar", body);
        fetch::Report r = env.fetcher.fetch_all(env.db, {job}, {});
        ASSERT_TRUE(r.failures.empty()) << r.failures[0].second;
        EXPECT_EQ(r.downloaded, 1u);
        struct stat st {};
        // lstat does not follow a link, so S_ISREG proves a real file now stands at the path.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(testutil::read_file(file), body);
        auto verified =
            locked(env.db, [&](db::Connection& conn) { return env.fetcher.store.get(conn, job.url, job.sha1); });
        EXPECT_EQ(verified, file);
        // The outside folder is exactly as planted: no write went through a link.
        EXPECT_EQ(snapshot(outside), before);
        // Once in place, the next batch finds it.
        EXPECT_EQ(env.fetcher.fetch_all(env.db, {job}, {}).cached, 1u);
    }
}

TEST(Store, AVerifiedFileAndAFolderOfAnotherUrlNeverEvictEachOther) {
    // "n/x" is one URL's file and the folder of the other's "n/x/y.jar": both cannot be. Whichever
    // came first stays, and the other fails naming both paths, however often it is asked for.
    const std::string x = bytes_of(1000, 5), y = bytes_of(1200, 6);
    // Both orders run, since whichever came first must win.
    for (bool file_first : {true, false}) {
        SCOPED_TRACE(file_first);
        Env env;
        env.server.serve(mirror_path("n/x"), x);
        env.server.serve(mirror_path("n/x/y.jar"), y);
        Job first = file_first ? job_for("n/x", x) : job_for("n/x/y.jar", y);
        Job second = file_first ? job_for("n/x/y.jar", y) : job_for("n/x", x);
        ASSERT_TRUE(env.fetcher.fetch_all(env.db, {first}, {}).failures.empty());
        // Two rounds, so that a failure does not clear the way for the next try.
        for (int round = 0; round < 2; ++round) {
            fetch::Report r = env.fetcher.fetch_all(env.db, {second}, {});
            ASSERT_EQ(r.failures.size(), 1u);
            const std::string& text = r.failures[0].second;
            // The error names the path already taken and the one that cannot be made.
            EXPECT_NE(text.find(env.stored("n/x").string() + " is "), std::string::npos) << text;
            EXPECT_NE(text.find(env.stored("n/x/y.jar").string()), std::string::npos) << text;
            // After each refusal the first job's file is still found in the store.
            EXPECT_EQ(env.fetcher.fetch_all(env.db, {first}, {}).cached, 1u);
        }
        EXPECT_EQ(testutil::read_file(file_first ? env.stored("n/x") : env.stored("n/x/y.jar")), file_first ? x : y);
    }
}

// ---- killed half-way ----

std::vector<Job> kill_jobs(const std::string& big) {
    // The child and the parent build this same list, so the bytes and hashes agree. The seeds here
    // must match what the parent serves.
    std::vector<Job> jobs = {job_for("k/big.bin", big)};
    for (int i = 0; i < 5; ++i) jobs.push_back(job_for(fmt::format("k/fast{}", i), bytes_of(4000, 40 + i)));
    for (int i = 0; i < 3; ++i) jobs.push_back(job_for(fmt::format("k/late{}", i), bytes_of(4000, 50 + i)));
    return jobs;
}

// The child side: runs the batch until the parent kills it. Skipped unless started by the test below.
TEST(KilledBatch, ChildRun) {
    // Both variables are set only by RerunDownloadsOnlyWhatIsMissing when it spawns this process.
    const char* root = std::getenv("NUVRA_FETCH_CHILD_ROOT");
    const char* port = std::getenv("NUVRA_FETCH_CHILD_PORT");
    if (!root || !port) GTEST_SKIP() << "runs only as the child of KilledBatch.RerunDownloadsOnlyWhatIsMissing";
    auto db = db::share(db::open(fs::path(root) / "launcher.db"));
    fetch::Options o;
    // An entry with nothing before "::", sending requests to the parent's fake server on that
    // port.
    o.connect_to = {std::string("::127.0.0.1:") + port};
    auto f = fetch::Fetcher::create(mirror::Resolver{fs::path(root) / "store", {kMirror}, {}}, fs::path(root) / "store",
                                    16, o);
    // fetch_all should never return: the parent kills the process while late jobs are still
    // waiting.
    f.fetch_all(db, kill_jobs(bytes_of(1 << 20, 60)), {});
    // Reached only if the batch ended before the kill, which would spoil the parent's test.
    FAIL() << "the batch should have been killed before it ended";
}

TEST(KilledBatch, RerunDownloadsOnlyWhatIsMissing) {
    Env env;
    const std::string big = bytes_of(1 << 20, 60);
    auto jobs = kill_jobs(big);
    // 16 KiB every 50 ms: about 3.2 s for 1 MiB, long enough to kill the process midway.
    env.server.route(mirror_path("k/big.bin"),
                     FakeRoute{.mode = FakeRoute::Mode::slow, .body = big, .chunk = 16384, .chunk_delay = 50ms});
    for (int i = 0; i < 5; ++i) env.server.serve(mirror_path(fmt::format("k/fast{}", i)), bytes_of(4000, 40 + i));
    for (int i = 0; i < 3; ++i) {
        env.server.route(mirror_path(fmt::format("k/late{}", i)),
                         FakeRoute{.body = bytes_of(4000, 50 + i), .delay = 60s});
    }

    // Runs this same test binary, filtered to ChildRun.
    auto child = runtime::ChildProcess::spawn({.argv = {"/proc/self/exe", "--gtest_filter=KilledBatch.ChildRun"},
                                               .cwd = {},
                                               .env = {{"NUVRA_FETCH_CHILD_ROOT", env.tmp.path().string()},
                                                       {"NUVRA_FETCH_CHILD_PORT", std::to_string(env.server.port())}}});
    auto all_fast_done = [&] {
        for (int i = 0; i < 5; ++i)
            if (!fs::exists(env.stored(fmt::format("k/fast{}", i)))) return false;
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    // Waits for every fast file to be stored and at least 64 KiB of the big part. With an error
    // code, file_size returns the largest uintmax_t value when the part is missing. That passes
    // the size test, so !ec is also required.
    while (!(all_fast_done() && fs::file_size(env.part("k/big.bin"), ec) >= 65536 && !ec)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child made no progress";
        // try_wait returning a value would mean the child exited before the kill.
        ASSERT_FALSE(child->try_wait()) << "the child ended by itself";
        std::this_thread::sleep_for(10ms);
    }
    child->kill();
    child->wait();

    uint64_t part = fs::file_size(env.part("k/big.bin"));
    // Part of the big file is still missing, so the rerun must resume it.
    ASSERT_LT(part, big.size());
    // Served now at full speed and in full. The late routes are replaced too, so nothing waits 60
    // s.
    env.server.serve(mirror_path("k/big.bin"), big);
    for (int i = 0; i < 3; ++i) env.server.serve(mirror_path(fmt::format("k/late{}", i)), bytes_of(4000, 50 + i));
    // Drops the child's requests from the log, so the checks below see only the rerun.
    env.server.clear_log();

    std::optional<fetch::Progress> last;
    fetch::Report r = env.fetcher.fetch_all(env.db, jobs, [&](const fetch::Progress& p) { last = p; });
    EXPECT_TRUE(r.failures.empty());
    // The five fast files the child stored are found in the store.
    EXPECT_EQ(r.cached, 5u);
    EXPECT_EQ(r.downloaded, 4u);
    EXPECT_EQ(r.bytes, big.size() + 3 * 4000);  // whole sizes, the resumed part included
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, big.size() - part + 3 * 4000);  // only the remainder came over the wire

    auto reqs = env.server.requests();
    // Four requests: the big file and the three late ones, none for cached files.
    EXPECT_EQ(reqs.size(), 4u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(env.server.hits(mirror_path(fmt::format("k/fast{}", i))), 0u);
    auto big_reqs = requests_for(env.server, mirror_path("k/big.bin"));
    ASSERT_EQ(big_reqs.size(), 1u);
    // The big file resumes exactly where the child's part ended.
    EXPECT_EQ(big_reqs[0].range, fmt::format("bytes={}-", part));
    EXPECT_EQ(testutil::read_file(env.stored("k/big.bin")), big);
    // Rows of files fetched now are "done"; the child's own "done" updates may not have reached the
    // journal before it was killed, and cached files leave their rows as they were.
    for (const auto& j : jobs) {
        if (j.url.find("fast") != std::string::npos) continue;
        EXPECT_EQ(row_of(env.db, j.url)->state, "done") << j.url;
    }
    // One row per job, written by the child or by the rerun.
    EXPECT_EQ(count_rows(env.db), 9);
    EXPECT_EQ(count_rows(env.db, "state = 'failed'"), 0);
}

// ---- progress events ----

struct RecordingSink : commands::EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    // When set, emit throws the way a send to a closed window would.
    bool fail = false;
    void emit(std::string_view name, std::string payload) override {
        if (fail) throw Error("window gone");
        events.emplace_back(std::string(name), std::move(payload));
    }
};

// The callback turns each Progress into one "install:progress" event whose JSON keeps the fields
// in this order.
TEST(ProgressEvents, SendsInstallProgressAndDropsSendErrors) {
    RecordingSink sink;
    auto cb = fetch::progress_events(&sink);
    cb(fetch::Progress{.done = 1, .total = 2, .bytes = 3, .total_bytes = 4, .failed = 0, .current = "u"});
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "install:progress");
    EXPECT_EQ(sink.events[0].second, R"({"done":1,"total":2,"bytes":3,"total_bytes":4,"failed":0,"current":"u"})");
    sink.fail = true;
    // A throwing sink does not stop the caller.
    EXPECT_NO_THROW(cb(fetch::Progress{}));
    // With no sink the callback does nothing and still does not throw.
    EXPECT_NO_THROW(fetch::progress_events(nullptr)(fetch::Progress{}));
}

// ---- metadata queries ----

const std::string kQuery = "http://piston-meta.mojang.com/mc/game/version_manifest_v2.json";
// The mirror's copy keeps the upstream path under kMirror.
const std::string kQueryMirror = kMirror + "/mc/game/version_manifest_v2.json";
const std::string kQueryUpPath = "/mc/game/version_manifest_v2.json";
const std::string kQueryMirrorPath = "/m/mc/game/version_manifest_v2.json";

// A database-backed Env whose query clock is the `now` member, so cache ages can be set exactly.
struct QueryEnv : Env {
    int64_t now = 1'700'000'000;
    explicit QueryEnv(std::chrono::milliseconds query_timeout = 30s)
        : Env(16, [this, query_timeout](fetch::Options& o) {
              // The Env constructor runs before `now` is initialized. The clock reads `now` only
              // when called, which is after construction.
              o.clock = [this] { return now; };
              o.low_speed_window = 30s;  // the query time limit is what cuts a silent source here
              // Tests of a slow source shrink this limit; tests of large bodies raise it, so that
              // the size cap ends them instead.
              o.query_timeout = query_timeout;
          }) {}

    // Plants a cached copy with a chosen fetched_at, written as a blob.
    void put_copy(const std::string& url, const std::string& body, int64_t fetched_at) {
        auto g = db->lock();
        auto st = g->prepare("INSERT OR REPLACE INTO manifest_cache (url, body, fetched_at) VALUES (?1, ?2, ?3)");
        st.bind(1, url).bind_blob(2, body).bind(3, fetched_at);
        st.run();
    }
    // The stored body and fetched_at for a URL, or nullopt when none is cached.
    std::optional<std::pair<std::string, int64_t>> copy_of(const std::string& url) {
        auto g = db->lock();
        auto st = g->prepare("SELECT body, fetched_at FROM manifest_cache WHERE url = ?1");
        st.bind(1, url);
        if (!st.step()) return std::nullopt;
        return std::pair{st.blob(0), st.int64(1)};
    }
};

TEST(Query, FreshCopiesAnswerWithoutTheNetwork) {
    QueryEnv env;
    env.server.serve(kQueryMirrorPath, "new");
    struct Case {
        int64_t age;
        bool fresh;
    };
    // Fresh when age < max age: 1799 s is fresh, 1800 s is not. A fetched_at 50 s in the future
    // counts as fresh. The cases run in this order on one database, each overwriting the copy.
    for (const auto& c : {Case{1799, true}, Case{1800, false}, Case{-50, true}}) {
        SCOPED_TRACE(c.age);
        env.put_copy(kQuery, "old", env.now - c.age);
        env.server.clear_log();
        std::string body = env.fetcher.get_query_cached(env.db, kQuery, 1800s);
        EXPECT_EQ(body, c.fresh ? "old" : "new");
        EXPECT_EQ(env.server.requests().size(), c.fresh ? 0u : 1u);
        if (!c.fresh) {
            // A network answer replaces the copy and stamps it with the clock.
            EXPECT_EQ(env.copy_of(kQuery), (std::pair<std::string, int64_t>{"new", env.now}));
        }
    }
    auto copy = env.fetcher.cached_query(env.db, kQuery);
    ASSERT_TRUE(copy);
    // The last copy is stamped now + 50, yet its age reads 0: a copy from the future is not given
    // a negative age.
    EXPECT_EQ(copy->age, 0);
}

TEST(Query, MirrorFailureFallsBackToTheOrigin) {
    QueryEnv env;
    env.server.route(kQueryMirrorPath, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    env.server.serve(kQueryUpPath, "from origin");
    EXPECT_EQ(env.fetcher.get_query_cached(env.db, kQuery, 1800s), "from origin");
    EXPECT_EQ(env.copy_of(kQuery)->first, "from origin");
    auto reqs = env.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The second request went to the query's own origin.
    EXPECT_EQ(reqs[1].host, "piston-meta.mojang.com");
    EXPECT_EQ(reqs[1].user_agent, "nuvra-launcher/0.4.4");

    // 204 with nothing in it is an answer too.
    env.server.route(kQueryUpPath, FakeRoute{.mode = FakeRoute::Mode::status, .status = 204});
    // The version without a database still falls back to the origin and returns the empty body.
    EXPECT_EQ(env.fetcher.get_query_with_origin(kQuery, true), "");
}

TEST(Query, EverySourceDownServesTheOldCopyWithAWarning) {
    QueryEnv env;
    env.server.route(kQueryMirrorPath, FakeRoute{.mode = FakeRoute::Mode::status, .status = 503});
    env.server.route(kQueryUpPath, FakeRoute{.mode = FakeRoute::Mode::status, .status = 404});
    // Lists every source tried, mirror first, inside the parentheses.
    const std::string failure = fmt::format(
        "no configured or origin source answered for {} (tried: {}: HTTP 503 Service Unavailable | {}: HTTP 404 "
        "Not Found)",
        kQuery, kQueryMirror, kQuery);
    // With no copy cached, a failure of every source is an error.
    EXPECT_EQ(error_of([&] { env.fetcher.get_query_cached(env.db, kQuery, 1800s); }), failure);

    std::ostringstream log;
    auto previous = spdlog::default_logger();
    // Swaps in a logger writing to `log` so the warning can be read. The previous logger is
    // restored right after the call.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    // 90000 s is far past the 1800 s bound, but a stale copy still beats no answer.
    env.put_copy(kQuery, "ancient", env.now - 90000);
    std::string body = env.fetcher.get_query_cached(env.db, kQuery, 1800s);
    spdlog::set_default_logger(previous);

    EXPECT_EQ(body, "ancient");
    EXPECT_NE(log.str().find(fmt::format("{} did not answer ({}); using a copy 90000s old", kQuery, failure)),
              std::string::npos)
        << log.str();
    // The stale copy is served without being restamped.
    EXPECT_EQ(env.copy_of(kQuery)->second, env.now - 90000);  // left as it was
}

TEST(Query, ADisallowedOriginIsNeverContacted) {
    QueryEnv env;
    env.server.route(kQueryMirrorPath, FakeRoute{.mode = FakeRoute::Mode::status, .status = 500});
    env.server.serve(kQueryUpPath, "origin");
    // With the origin disallowed, only mirror failures are reported, with "mirror" in place of
    // "configured or origin".
    EXPECT_EQ(error_of([&] { env.fetcher.get_query_cached_with_origin(env.db, kQuery, 1800s, false); }),
              fmt::format("no mirror source answered for {} (tried: {}: HTTP 500 Internal Server Error)", kQuery,
                          kQueryMirror));
    EXPECT_EQ(env.server.hits(kQueryUpPath), 0u);
    for (const auto& r : env.server.requests()) EXPECT_NE(r.host, "piston-meta.mojang.com");

    // Not carried by any mirror and the origin not allowed: nothing to ask at all.
    EXPECT_EQ(error_of([&] { env.fetcher.get_query_with_origin("http://example.invalid/x.json", false); }),
              "no mirror source answered for http://example.invalid/x.json");
    // Still only the one mirror request from the first call.
    EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST(Query, ASlowSourceIsCutOffByTheQueryTimeLimit) {
    QueryEnv env(2s);
    // The mirror would answer only after 120 s; the 2 s query limit must end the attempt first.
    env.server.route(kQueryMirrorPath, FakeRoute{.body = "late", .delay = 120s});
    env.server.serve(kQueryUpPath, "prompt");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(env.fetcher.get_query_with_origin(kQuery, true), "prompt");
    auto took = std::chrono::steady_clock::now() - t0;
    // At least the 2 s spent waiting on the mirror before upstream answered.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 20s);  // not the source's own 120 s

    std::string text = error_of([&] { env.fetcher.get_query_with_origin(kQuery, false); });
    EXPECT_TRUE(text.starts_with(fmt::format("no mirror source answered for {} (tried: {}: ", kQuery, kQueryMirror)))
        << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

// gzip data that decodes to `size` zero bytes, made without holding them.
std::string gzip_of_zeros(size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0'), out, buf(1 << 16, '\0');
    for (size_t left = size;;) {
        size_t n = std::min(left, zeros.size());
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(n);
        // Z_FINISH goes with the last slice only. For size 0 the first pass is already the last,
        // giving an empty gzip stream.
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            out.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        // Z_STREAM_END comes only after Z_FINISH, once all output is written.
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// Bodies without end: each attempt stops at the kept-body cap (or, for an error answer, after its
// first bytes) long before the query's time limit, memory stays small, and the next source answers.
TEST(Query, EndlessAndExplodingBodiesFailTheAttemptNotTheMemory) {
    struct Case {
        const char* what;
        FakeRoute route;
        const char* failure;  // in the mirror's part of the text
    };
    // 67108864 is the 64 MiB kept-body cap. 256 MiB of zeros decodes to four times it. An error
    // answer fails on its status however long its body runs.
    const Case cases[] = {
        {"endless body", FakeRoute{.mode = FakeRoute::Mode::endless, .chunk = 64 * 1024},
         "response body larger than 67108864 bytes"},
        {"gzip bomb", FakeRoute{.mode = FakeRoute::Mode::gzipped, .body = gzip_of_zeros(size_t(256) << 20)},
         "response body larger than 67108864 bytes"},
        {"endless error body", FakeRoute{.mode = FakeRoute::Mode::endless, .status = 503, .chunk = 64 * 1024},
         "HTTP 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A 120 s limit, so a time limit cannot be what ends the attempt.
        QueryEnv env(120s);  // the cap, not the clock, ends these attempts
        env.server.route(kQueryMirrorPath, c.route);
        env.server.serve(kQueryUpPath, "from origin");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(env.fetcher.get_query_with_origin(kQuery, true), "from origin");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // nothing hung
        // One mirror request per call: the failed attempt is not retried.
        EXPECT_EQ(env.server.hits(kQueryMirrorPath), 1u);
        std::string text = error_of([&] { env.fetcher.get_query_with_origin(kQuery, false); });
        EXPECT_EQ(text,
                  fmt::format("no mirror source answered for {} (tried: {}: {})", kQuery, kQueryMirror, c.failure));
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // ru_maxrss is the process-wide peak, here in KiB, so it covers every test run in this process
    // so far and bounds it to 100 MiB.
    EXPECT_LT(ru.ru_maxrss, 100 * 1024) << "peak RSS in KiB";
}

}  // namespace
