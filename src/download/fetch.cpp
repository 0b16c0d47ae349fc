#include "download/fetch.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.hpp"

namespace launcher_lib::fetch {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = std::chrono::milliseconds(150);
// How often a job waiting for another writer of its store path looks again.
constexpr auto kLockRetry = std::chrono::milliseconds(20);
// An error answer's body is read so the connection stays usable, but only this much of it.
using http::kMaxErrorBody;

constexpr std::string_view kJournalUpsert =
    "INSERT INTO downloads (url, rel_path, sha1, size, state, last_error, updated_at, attempts) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) "
    "ON CONFLICT(url) DO UPDATE SET state=excluded.state, last_error=excluded.last_error, "
    "updated_at=excluded.updated_at, attempts=attempts+1";

// Every locked use here is one self-contained statement or store step that SQLite rolls back on its
// own, so a failure is handed back without poisoning the lock.
using db::locked;

std::optional<std::string_view> sha1_of(const Job& job) {
    if (job.sha1) return std::string_view(*job.sha1);
    return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The first byte position of "bytes START-END/TOTAL"; none when the header has another shape.
std::optional<uint64_t> range_start(std::string_view content_range) {
    if (!content_range.starts_with("bytes ")) return std::nullopt;
    content_range.remove_prefix(6);
    uint64_t start = 0;
    auto [end, ec] = std::from_chars(content_range.data(), content_range.data() + content_range.size(), start);
    if (ec != std::errc() || end == content_range.data() || end == content_range.data() + content_range.size() ||
        *end != '-') {
        return std::nullopt;
    }
    return start;
}

// Where a body announced with Content-Length would end in the file; none when nothing is announced
// or the length counts encoded bytes (a compressed answer may be longer than the file it decodes to).
std::optional<uint64_t> announced_end(const http::Transfer& transfer, uint64_t offset) {
    auto encoding = transfer.header("Content-Encoding");
    if (encoding && !encoding->empty() && *encoding != "identity") return std::nullopt;
    auto length = transfer.header("Content-Length");
    if (!length) return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
    if (transfer.status() != 206) return n;
    uint64_t at = 0;
    return __builtin_add_overflow(offset, n, &at) ? UINT64_MAX : at;
}

// Journal rows of one batch (or one call), written together in one transaction.
class Journal {
  public:
    Journal(const Fetcher& fetcher, const db::Shared& db) : fetcher_(fetcher), db_(db) {}

    void add(const Job& job, std::string_view state, std::optional<std::string> error) {
        auto path = fetcher_.store.path_for(job.url);
        rows_.push_back(Row{job.url, path ? path_text(*path) : std::string(), job.sha1,
                            job.size ? std::optional<int64_t>(int64_t(*job.size)) : std::nullopt, std::string(state),
                            std::move(error), std::max<int64_t>(0, fetcher_.options.clock())});
    }

    // Writes what was added; a database failure drops the rows silently.
    void flush() {
        if (rows_.empty()) return;
        try {
            locked(db_, [&](db::Connection& conn) {
                db::transaction(conn, [&] {
                    auto st = conn.prepare(kJournalUpsert);
                    for (const Row& r : rows_) {
                        st.bind(1, r.url).bind(2, r.rel_path).bind(3, r.sha1).bind(4, r.size).bind(5, r.state);
                        st.bind(6, r.error).bind(7, r.updated_at);
                        st.run();
                        st.reset();
                    }
                });
            });
        } catch (...) {
        }
        rows_.clear();
    }

  private:
    struct Row {
        std::string url;
        std::string rel_path;
        std::optional<std::string> sha1;
        std::optional<int64_t> size;
        std::string state;
        std::optional<std::string> error;
        int64_t updated_at;
    };
    const Fetcher& fetcher_;
    const db::Shared& db_;
    std::vector<Row> rows_;
};

// One job on its way through its candidates.
struct Task {
    const Job* job = nullptr;
    std::vector<mirror::Source> candidates;
    size_t next = 0;  // the candidate being tried
    std::vector<std::string> errors;
    // download(): one attempt, no journal, and a failure keeps the part file.
    bool attempt_only = false;

    // The remote attempt in progress.
    std::string source;
    std::optional<store::PendingWrite> pw;
    uint64_t offset = 0;
    bool body_started = false;
    bool bad_status = false;
    size_t discarded = 0;
    std::optional<Error> failure;        // raised while receiving the body
    bool oversized = false;              // the body passed the job's bound
    uint64_t bound = 0;                  // the most bytes the file may have (Fetcher::bound)
    bool capped = false;                 // the bound is its kind's cap: no size is declared
    uint64_t size = 0;                   // of the file being committed
    bool holds_slot = false;             // counted against the batch's width
    http::Transfer* transfer = nullptr;  // while a request runs

    uint64_t received = 0;  // body bytes of every remote attempt, as the batch's counter got them
    // Waiting for another writer of the path: since when its part file last changed, and how it was.
    std::optional<SteadyClock::time_point> waiting_since;
    std::optional<std::tuple<ino_t, off_t, int64_t>> part_seen;

    bool finished = false;
    std::optional<Outcome> outcome;
    std::optional<Error> error;
};

// Commits finished downloads off the driving thread, on a few threads of its own: the fsync of one
// file then no longer holds up every other transfer of the batch. Files are synced before the
// database lock is taken, so the syncs of several files overlap and only the rename and the
// verified row wait for the lock.
class Committer {
  public:
    struct Result {
        Task* task;
        std::optional<Error> error;
    };

    Committer(const Fetcher& fetcher, const db::Shared& db, http::Multi& multi)
        : f_(fetcher), db_(db), multi_(multi) {
        for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { loop(); });
    }

    // Waits for the commit in progress; writes still queued are dropped, their part files kept.
    ~Committer() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void submit(Task& t, store::PendingWrite pw) {
        {
            std::lock_guard lk(mu_);
            queue_.push_back(Item{&t, std::move(pw)});
        }
        cv_.notify_one();
    }

    std::vector<Result> take_results() {
        std::lock_guard lk(mu_);
        return std::exchange(results_, {});
    }

  private:
    struct Item {
        Task* task;
        store::PendingWrite pw;
    };

    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Item item = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            std::optional<Error> error;
            try {
                item.pw.sync();
                locked(db_, [&](db::Connection& conn) {
                    std::move(item.pw).commit(f_.store, conn, sha1_of(*item.task->job));
                });
            } catch (...) {
                error = current_error();
            }
            lk.lock();
            results_.push_back(Result{item.task, std::move(error)});
            multi_.wakeup();
        }
    }

    const Fetcher& f_;
    const db::Shared& db_;
    http::Multi& multi_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::vector<Result> results_;
    bool stop_ = false;
    static constexpr size_t kThreads = 8;
    std::vector<std::thread> threads_;
};

// Drives tasks over one multi handle from the calling thread.
class Engine {
  public:
    // `next`: the attempt failed before a request went out; go on with the next candidate.
    // `committing`: the body is in; the committer has the file.
    enum class Step { running, parked, finished, next, committing };

    Engine(const Fetcher& fetcher, const db::Shared& db, std::atomic<uint64_t>& counter, Journal& journal,
           bool background_commits = false)
        : f_(fetcher), db_(db), counter_(counter), journal_(journal), multi_(*fetcher.client) {
        if (background_commits) committer_.emplace(fetcher, db, multi_);
    }

    ~Engine() {
        // Transfers still running when the batch is left early: their part files stay for a resume.
        for (auto& [transfer, task] : running_) multi_.remove(*transfer);
    }

    // At most `width` tasks at once, started in order; `on_finish` after each, `on_tick` every 150 ms
    // (the first at once) when given. A task whose body has arrived gives its slot to the next one
    // while its commit waits in the committer's queue, as long as that queue is shorter than `width`.
    void run(std::vector<Task>& tasks, size_t width, const std::function<void(Task&)>& on_finish,
             const std::function<void()>& on_tick) {
        size_t started = 0;
        size_t unfinished = 0;
        size_t active = 0;    // tasks holding a slot
        size_t released = 0;  // tasks that gave theirs up while committing
        std::vector<Task*> parked;
        std::deque<Task*> ready;  // a commit failed after the slot was given up: next candidate needs one
        auto next_tick = SteadyClock::now();
        auto settle = [&](Task& t, Step s) {
            if (s == Step::finished) {
                if (std::exchange(t.holds_slot, false)) --active;
                --unfinished;
                on_finish(t);
            } else if (s == Step::parked) {
                // A file waiting for another writer moves no bytes: its slot goes to the next file.
                if (std::exchange(t.holds_slot, false)) --active;
                parked.push_back(&t);
                ++waiting_;
            } else if (s == Step::committing && released < width) {
                t.holds_slot = false;
                --active;
                ++released;
            }
        };
        for (;;) {
            if (on_tick && SteadyClock::now() >= next_tick) {
                on_tick();
                next_tick += kTick;
            }
            // Waiting files look again before new ones start, each taking a free slot.
            if (!parked.empty()) {
                auto retry = std::exchange(parked, {});
                for (Task* t : retry) {
                    if (active >= width) {
                        parked.push_back(t);
                        continue;
                    }
                    --waiting_;
                    t->holds_slot = true;
                    ++active;
                    settle(*t, advance(*t));
                }
            }
            while (active < width && (!ready.empty() || started < tasks.size())) {
                Task* t;
                if (!ready.empty()) {
                    t = ready.front();
                    ready.pop_front();
                } else {
                    t = &tasks[started++];
                    ++unfinished;
                }
                t->holds_slot = true;
                ++active;
                settle(*t, advance(*t));
            }
            if (unfinished == 0 && started == tasks.size()) break;

            auto wait = std::chrono::milliseconds(1000);
            if (on_tick) {
                wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - SteadyClock::now()) +
                       std::chrono::milliseconds(1);
            }
            if (!parked.empty()) wait = std::min(wait, std::chrono::milliseconds(kLockRetry));
            multi_.poll(std::max(wait, std::chrono::milliseconds(0)));
            multi_.perform();
            while (auto done = multi_.next_done()) {
                auto it = running_.find(done->transfer);
                if (it == running_.end()) continue;
                Task& t = *it->second;
                running_.erase(it);
                settle(t, complete(t, done->code));
            }
            if (!committer_) continue;
            for (auto& r : committer_->take_results()) {
                Task& t = *r.task;
                if (t.holds_slot || !r.error) {
                    if (!t.holds_slot) --released;
                    settle(t, committed(t, std::move(r.error)));
                    continue;
                }
                --released;
                if (fail_attempt(t, std::move(*r.error), true)) {
                    settle(t, Step::finished);
                } else if (t.next >= t.candidates.size()) {
                    settle(t, all_failed(t));
                } else {
                    ready.push_back(&t);
                }
            }
        }
    }

    // Files of the run waiting for another writer of their store path.
    size_t waiting() const { return waiting_; }

  private:
    // Tries candidates from the current one until one is transferring or waiting, or the task ends.
    Step advance(Task& t) {
        const Job& job = *t.job;
        while (t.next < t.candidates.size()) {
            const mirror::Source& c = t.candidates[t.next];
            if (c.is_local()) {
                ++t.next;
                std::optional<fs::path> found;
                try {
                    found = stored(job);
                } catch (...) {
                    return finish(t, current_error());
                }
                if (found) return finish(t, Outcome::cached());
                continue;
            }
            if (!job.sha1 && !f_.trusted_without_hash(c.url)) {
                // Nothing would check these bytes: never take them from a connection anyone can alter.
                t.source = c.url;
                if (fail_attempt(t, Error("refusing a download without a SHA-1 over plain http"), false))
                    return Step::finished;
                continue;
            }
            Step s = begin_remote(t, c.url);
            if (s != Step::next) return s;
            if (t.finished) return Step::finished;
        }
        return all_failed(t);
    }

    // The store's verified file of the job. Without a file there the store needs no database, so
    // the lock (which a commit holds through its fsync) is taken only when there is one. The store's
    // root is opened once for the batch, when it is there.
    std::optional<fs::path> stored(const Job& job) {
        if (store_root_.get() < 0) {
            store_root_.reset(::open(f_.store.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            below_.emplace(store_root_.get());
        }
        return f_.store.get(db_, *below_, job.url, sha1_of(job));
    }

    // Takes the path's write lock and starts the request.
    Step begin_remote(Task& t, const std::string& url) {
        const Job& job = *t.job;
        t.source = url;
        t.bound = f_.bound(job);
        t.capped = !declared_size(job);
        std::optional<store::WriteLock> lock;
        try {
            lock = f_.store.try_lock_write(job.url, &db_);
        } catch (...) {
            fail_attempt(t, current_error(), true);
            return Step::next;
        }
        if (!lock) return wait_for_writer(t);
        t.waiting_since.reset();
        t.part_seen.reset();
        if (!t.attempt_only) {
            // Another writer may have committed the file since the store was asked (a stat when not).
            try {
                if (stored(job)) return finish(t, Outcome::cached());
            } catch (...) {
                // The attempt below finds out for itself whether the store works.
            }
        }
        try {
            // A part longer than the file can be is no beginning of it: started over.
            t.pw = f_.store.resume_write(job.url, *lock, t.bound);
            if (!t.pw) t.pw = f_.store.begin_write(job.url, std::move(*lock));
        } catch (...) {
            lock.reset();  // the part is removed only under a lock of its own
            fail_attempt(t, current_error(), true);
            return Step::next;
        }
        t.offset = t.pw->written();
        t.body_started = false;
        t.bad_status = false;
        t.discarded = 0;
        t.failure.reset();
        t.oversized = false;

        http::Transfer::Options o;
        o.url = url;
        if (t.offset > 0) o.headers.push_back(fmt::format("Range: bytes={}-", t.offset));
        o.https_redirects_only = !job.sha1;
        t.transfer = take_transfer();
        t.transfer->reset(std::move(o), [this, &t](std::string_view chunk) { return on_body(t, chunk); });
        try {
            multi_.add(*t.transfer);
        } catch (...) {
            give_back(t);
            fail_attempt(t, current_error().context(fmt::format("GET {}", url)), true);
            return Step::next;
        }
        running_.emplace(t.transfer, &t);
        return Step::running;
    }

    // Another writer holds the path. Waited for while its part file changes (it is downloading or
    // committing); past the stall bound the file fails, naming whose work it waits for.
    Step wait_for_writer(Task& t) {
        auto now = SteadyClock::now();
        std::optional<std::tuple<ino_t, off_t, int64_t>> seen;
        if (auto part = f_.store.part_path(t.job->url)) {
            struct stat st;
            if (::lstat(part->c_str(), &st) == 0)
                seen.emplace(st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
        }
        if (!t.waiting_since || seen != t.part_seen) {
            t.waiting_since = now;
            t.part_seen = seen;
            return Step::parked;
        }
        if (now - *t.waiting_since < f_.options.writer_stall) return Step::parked;
        std::string text = f_.store.written_here(t.job->url)
                               ? fmt::format("{} is being written by another download of this launcher", t.job->url)
                               : fmt::format("{} is being written by another launcher process", t.job->url);
        spdlog::warn("{} (its part file did not change for {} ms)", text, f_.options.writer_stall.count());
        if (!t.attempt_only) journal_.add(*t.job, "failed", text);
        return finish(t, Error(std::move(text)));
    }

    bool on_body(Task& t, std::string_view chunk) {
        if (!t.body_started) {
            t.body_started = true;
            long status = t.transfer->status();
            if (!http::is_success(status)) {
                t.bad_status = true;
            } else if (t.offset > 0 && status != 206) {
                if (!restart(t)) return false;
            } else if (t.offset > 0) {
                auto cr = t.transfer->header("Content-Range");
                auto start = cr ? range_start(*cr) : std::optional<uint64_t>(t.offset);
                if (start != t.offset) {
                    t.failure =
                        Error(fmt::format("unexpected Content-Range {} for a resume at {}", cr.value_or(""), t.offset));
                    return false;
                }
            }
            if (!t.bad_status) {
                auto end = announced_end(*t.transfer, t.offset);
                if (end && *end > t.bound) {
                    return oversized(t, fmt::format("size mismatch for {}: expected {}, the answer announces {}",
                                                    target_text(*t.job), bound_text(t), *end));
                }
            }
        }
        if (t.bad_status) {
            t.discarded += chunk.size();
            return t.discarded <= kMaxErrorBody;
        }
        // Bytes past the declared size can never pass the file's check, and without one an answer
        // past its kind's cap is no such file: the attempt ends before they reach the disk or the
        // progress.
        if (t.pw->written() > t.bound || chunk.size() > t.bound - t.pw->written()) {
            return oversized(
                t, fmt::format("size mismatch for {}: expected {}, got more", target_text(*t.job), bound_text(t)));
        }
        counter_.fetch_add(chunk.size(), std::memory_order_relaxed);
        t.received += chunk.size();
        try {
            t.pw->write_all(chunk);
        } catch (...) {
            t.failure = current_error();
            return false;
        }
        return true;
    }

    // "{n} bytes" for a declared size, "at most {n} bytes" for a cap.
    static std::string bound_text(const Task& t) {
        return fmt::format("{}{} bytes", t.capped ? "at most " : "", t.bound);
    }

    bool oversized(Task& t, std::string text) {
        t.failure = Error(std::move(text));
        t.oversized = true;
        return false;
    }

    std::string target_text(const Job& job) const {
        auto path = f_.store.path_for(job.url);
        return path ? path_text(*path) : job.url;
    }

    // The server ignored the range: start the part file again from its first byte.
    bool restart(Task& t) {
        try {
            // In place, under the lock already held: another writer never gets the path in between.
            t.pw->start_over();
            t.offset = 0;
            return true;
        } catch (...) {
            t.failure = current_error();
            return false;
        }
    }

    Step complete(Task& t, int code) {
        long status = t.transfer->status();
        std::string error_text = code != 0 ? t.transfer->error_text(code) : std::string();
        // A part left whole by a run that ended before its commit: nothing is left to send, and the
        // commit's hash check decides whether the part is the file.
        bool part_whole = code == 0 && status == 416 && t.offset > 0 && !t.failure &&
                          t.transfer->header("Content-Range") == fmt::format("bytes */{}", t.offset);
        give_back(t);
        std::optional<Error> failure;
        if (part_whole) {
        } else if (t.failure) {
            failure = std::move(t.failure);
        } else if (t.bad_status || (code == 0 && !http::is_success(status))) {
            failure = Error(fmt::format("HTTP {}", http::status_text(status)));
        } else if (code != 0) {
            Error e(error_text);
            if (status != 0) {
                e.context("reading response body");
            } else {
                e.context(fmt::format("GET {}", t.source));
            }
            failure = std::move(e);
        } else if (t.offset > 0 && status != 206 && !t.body_started && !restart(t)) {
            failure = std::move(t.failure);
        }
        if (!failure) {
            t.size = t.pw->written();
            if (committer_) {
                committer_->submit(t, std::move(*t.pw));
                t.pw.reset();
                return Step::committing;
            }
            try {
                locked(db_, [&](db::Connection& conn) { std::move(*t.pw).commit(f_.store, conn, sha1_of(*t.job)); });
            } catch (...) {
                failure = current_error();
            }
            t.pw.reset();
            return committed(t, std::move(failure));
        }
        if (fail_attempt(t, std::move(*failure), true)) return Step::finished;
        return advance(t);
    }

    Step committed(Task& t, std::optional<Error> failure) {
        if (!failure) {
            if (!t.attempt_only) journal_.add(*t.job, "done", std::nullopt);
            return finish(t, Outcome::downloaded(t.source, t.size));
        }
        if (fail_attempt(t, std::move(*failure), true)) return Step::finished;
        return advance(t);
    }

    // Records a failed attempt and moves to the next candidate; true when that ended the task.
    bool fail_attempt(Task& t, Error e, bool attempted) {
        spdlog::debug("candidate failed (url={}, error={})", t.source, e.text());
        if (t.attempt_only) {
            // The part file stays for the caller, unless it took bytes of a body longer than the
            // file: then it goes, as after a hash mismatch.
            if (t.oversized && t.pw) {
                try {
                    f_.store.abandon_write(std::move(*t.pw));
                } catch (...) {
                }
            }
            t.pw.reset();
            finish(t, std::move(e));
            return true;
        }
        t.errors.push_back(fmt::format("{}: {}", t.source, e.text()));
        if (attempted) {
            try {
                if (t.pw) {
                    f_.store.abandon_write(std::move(*t.pw));
                } else if (auto lock = f_.store.try_lock_write(t.job->url, &db_)) {
                    // Only while nobody writes the path: this thread drives other jobs' writes too,
                    // so a lock held here may be another job's, and so would be the part.
                    f_.store.abandon_write(t.job->url);
                }
            } catch (...) {
            }
        }
        t.pw.reset();
        ++t.next;
        return false;
    }

    Step all_failed(Task& t) {
        std::string text = join(t.errors, " | ");
        if (!t.attempt_only) journal_.add(*t.job, "failed", text);
        return finish(t, Error(fmt::format("all sources failed for {}: {}", t.job->url, text)));
    }

    Step finish(Task& t, Outcome o) {
        t.outcome = std::move(o);
        t.finished = true;
        return Step::finished;
    }
    Step finish(Task& t, Error e) {
        t.error = std::move(e);
        t.finished = true;
        return Step::finished;
    }

    // Easy handles are reused from job to job, so a batch holds at most `width` of them.
    http::Transfer* take_transfer() {
        if (idle_.empty()) {
            all_.push_back(std::make_unique<http::Transfer>(*f_.client));
            return all_.back().get();
        }
        http::Transfer* t = idle_.back();
        idle_.pop_back();
        return t;
    }
    void give_back(Task& t) {
        multi_.remove(*t.transfer);
        idle_.push_back(std::exchange(t.transfer, nullptr));
    }

    const Fetcher& f_;
    const db::Shared& db_;
    std::atomic<uint64_t>& counter_;
    Journal& journal_;
    http::Multi multi_;
    std::optional<Committer> committer_;  // after multi_: it wakes the multi handle until it is gone
    std::vector<std::unique_ptr<http::Transfer>> all_;
    std::vector<http::Transfer*> idle_;
    std::unordered_map<http::Transfer*, Task*> running_;
    size_t waiting_ = 0;
    Fd store_root_;  // once it is there
    std::optional<store::Below> below_;  // the folders of the store the batch has reached
};

Outcome result_of(Task& t) {
    if (t.error) throw std::move(*t.error);
    return std::move(*t.outcome);
}

}  // namespace

int64_t system_clock_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

ProgressFn progress_events(commands::EventSink* sink) {
    return [sink](const Progress& p) { commands::emit(sink, "install:progress", p); };
}

void tally(Report& report, Progress& progress, std::string url, const Outcome* outcome, const Error* error) {
    progress.done += 1;
    progress.current = url;
    if (outcome) {
        if (outcome->kind == Outcome::Kind::cached) {
            report.cached += 1;
        } else {
            report.downloaded += 1;
            report.bytes += outcome->size;
        }
    } else {
        report.failures.emplace_back(std::move(url), error ? error->outermost() : std::string());
        progress.failed += 1;
    }
}

// ---- engine ----

Fetcher Fetcher::create(mirror::Resolver resolver, fs::path store_root, size_t limit, Options options) {
    Fetcher f;
    f.resolver = std::move(resolver);
    f.store.root = std::move(store_root);
    f.limit = limit;
    f.options = std::move(options);
    http::Settings s;
    s.connect_timeout = f.options.connect_timeout;
    s.low_speed_window = f.options.low_speed_window;
    s.connect_to = f.options.connect_to;
    f.client = with_context("building the HTTP client", [&] { return std::make_shared<http::Client>(s); });
    return f;
}

std::optional<uint64_t> declared_size(std::optional<uint64_t> size) {
    if (size && *size > 0) return size;
    return std::nullopt;
}

uint64_t Fetcher::bound(const Job& job) const {
    if (auto size = declared_size(job)) return *size;
    return job.kind == Kind::document ? options.document_cap : options.file_cap;
}

bool Fetcher::trusted_without_hash(std::string_view url) const {
    if (url.starts_with("https://")) return true;
    for (const auto& origin : options.trusted_http_origins) {
        if (origin.empty() || !url.starts_with(origin)) continue;
        if (url.size() == origin.size() || url[origin.size()] == '/') return true;
    }
    return false;
}

bool loopback_http(std::string_view url) {
    if (!url.starts_with("http://")) return false;
    // The host of the authority: after any user information, before any port.
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) return authority == "[::1]" || authority.starts_with("[::1]:");
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host == "localhost") return true;
    // 127.0.0.0/8 as an address, not a name that merely begins like one.
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

Fetcher Fetcher::secure_mirrors_only() const {
    Fetcher f = *this;
    auto keep = [&](std::vector<std::string>& bases) {
        std::erase_if(bases, [&](const std::string& base) {
            return !base.starts_with("https://") && !(trusted_without_hash(base) && loopback_http(base));
        });
    };
    keep(f.resolver.mirror_bases);
    keep(f.resolver.extra_bases);
    return f;
}

Outcome Fetcher::fetch_one(const db::Shared& db, const Job& job) const {
    std::atomic<uint64_t> counter{0};
    return fetch_one_counted(db, job, counter);
}

Outcome Fetcher::fetch_one_counted(const db::Shared& db, const Job& job, std::atomic<uint64_t>& counter) const {
    Journal journal(*this, db);
    std::vector<Task> tasks(1);
    tasks[0].job = &job;
    tasks[0].candidates = resolver.candidates(job.url);
    {
        Engine engine(*this, db, counter, journal);
        engine.run(tasks, 1, [](Task&) {}, {});
    }
    journal.flush();
    return result_of(tasks[0]);
}

uint64_t Fetcher::download(const db::Shared& db, const Job& job, std::string_view url,
                           std::atomic<uint64_t>& counter) const {
    Journal journal(*this, db);
    std::vector<Task> tasks(1);
    tasks[0].job = &job;
    tasks[0].candidates = {mirror::Source::remote(std::string(url))};
    tasks[0].attempt_only = true;
    {
        Engine engine(*this, db, counter, journal);
        engine.run(tasks, 1, [](Task&) {}, {});
    }
    return result_of(tasks[0]).size;
}

void Fetcher::journal(const db::Shared& db, const Job& job, std::string_view state,
                      std::optional<std::string_view> error) const {
    Journal j(*this, db);
    j.add(job, state, error ? std::optional<std::string>(*error) : std::nullopt);
    j.flush();
}

Report Fetcher::fetch_all(const db::Shared& db, std::vector<Job> jobs, const ProgressFn& on_progress) const {
    std::vector<Job> kept;
    {
        std::unordered_set<std::string_view> seen;
        kept.reserve(jobs.size());
        for (auto& j : jobs) {
            if (seen.contains(j.url)) continue;
            kept.push_back(std::move(j));
            seen.insert(kept.back().url);  // reserved: no reallocation moves the text
        }
    }
    Report report;
    if (kept.empty()) return report;

    Journal journal(*this, db);
    for (const Job& j : kept) journal.add(j, "pending", std::nullopt);
    journal.flush();

    // The total starts as the sizes the jobs declare (saturating: a manifest may declare anything),
    // and a finished job counts what it really took when that was more: a file without a declared
    // size, a failed attempt, a body sent again. What is still in flight may run ahead of it for a
    // moment; the total handed over then stands at the bytes, so the bar never passes its end.
    // A batch that declares no size at all keeps the total 0, and the page counts files.
    auto add = [](uint64_t& to, uint64_t n) {
        if (__builtin_add_overflow(to, n, &to)) to = UINT64_MAX;
    };
    uint64_t known_total = 0;
    Progress progress;
    progress.total = kept.size();
    for (const Job& j : kept) add(known_total, j.size.value_or(0));
    progress.total_bytes = known_total;
    std::atomic<uint64_t> counter{0};

    std::vector<Task> tasks(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        tasks[i].job = &kept[i];
        tasks[i].candidates = resolver.candidates(kept[i].url);
    }
    const Engine* running = nullptr;
    auto hand_over = [&] {
        progress.bytes = counter.load(std::memory_order_relaxed);
        progress.total_bytes = known_total > 0 ? std::max(known_total, progress.bytes) : 0;
        // A file's bytes are in before it is checked and committed: the bar stays short of full
        // until the last file is done.
        if (progress.total_bytes > 0 && progress.done < progress.total && progress.bytes >= progress.total_bytes)
            progress.bytes = progress.total_bytes - 1;
        size_t waiting = running ? running->waiting() : 0;
        progress.waiting = waiting ? std::optional<uint64_t>(waiting) : std::nullopt;
        if (!on_progress) return;
        try {
            on_progress(progress);
        } catch (...) {
        }
    };
    size_t width = limit == 0 ? 1 : limit;
    {
        Engine engine(*this, db, counter, journal, width > 1);
        running = &engine;
        engine.run(
            tasks, width,
            [&](Task& t) {
                tally(report, progress, t.job->url, t.outcome ? &*t.outcome : nullptr, t.error ? &*t.error : nullptr);
                const uint64_t declared = t.job->size.value_or(0);
                if (known_total > 0 && t.received > declared) add(known_total, t.received - declared);
                t.candidates = {};
                t.errors = {};
                hand_over();
            },
            [&] {
                hand_over();
                journal.flush();
            });
    }
    journal.flush();
    return report;
}

// ---- metadata queries ----

std::string Fetcher::get_query_with_origin(std::string_view url, bool origin_allowed) const {
    std::vector<std::string> errors;
    for (const auto& c : resolver.candidates(url)) {
        if (c.is_local()) continue;
        if (!origin_allowed && c.url == url) continue;
        try {
            http::Transfer::Options o;
            o.url = c.url;
            o.timeout = options.query_timeout;
            // A document, bounded as a document job without a size is.
            o.max_body = size_t(std::min<uint64_t>(options.document_cap, SIZE_MAX));
            http::Response r = client->send(std::move(o));
            if (!http::is_success(r.status)) {
                errors.push_back(fmt::format("{}: HTTP {}", c.url, http::status_text(r.status)));
                continue;
            }
            return std::move(r.body);
        } catch (const std::exception&) {
            errors.push_back(fmt::format("{}: {}", c.url, current_error().text()));
        }
    }
    std::string suffix = errors.empty() ? std::string() : fmt::format(" (tried: {})", join(errors, " | "));
    throw Error(
        fmt::format("no {} source answered for {}{}", origin_allowed ? "configured or origin" : "mirror", url, suffix));
}

std::optional<CachedCopy> Fetcher::cached_query(const db::Shared& db, std::string_view url) const {
    std::optional<CachedCopy> copy;
    int64_t fetched_at = 0;
    try {
        locked(db, [&](db::Connection& conn) {
            auto st = conn.prepare("SELECT body, fetched_at FROM manifest_cache WHERE url = ?1");
            st.bind(1, url);
            if (!st.step()) return;
            copy = CachedCopy{st.blob(0), 0};
            fetched_at = st.int64(1);
        });
    } catch (...) {
        return std::nullopt;
    }
    if (!copy) return std::nullopt;
    int64_t now = options.clock();
    if (now < 0) return std::nullopt;
    copy->age = std::max<int64_t>(0, now - fetched_at);
    return copy;
}

std::string Fetcher::get_query_cached(const db::Shared& db, std::string_view url, std::chrono::seconds ttl,
                                      const BodyCheck& check) const {
    return get_query_cached_with_origin(db, url, ttl, true, check);
}

std::string Fetcher::get_query_cached_with_origin(const db::Shared& db, std::string_view url, std::chrono::seconds ttl,
                                                  bool origin_allowed, const BodyCheck& check) const {
    auto copy = cached_query(db, url);
    if (copy && copy->age < ttl.count()) return std::move(copy->body);
    std::string body;
    try {
        body = get_query_with_origin(url, origin_allowed);
    } catch (const Error& e) {
        if (!copy) throw;
        spdlog::warn("{} did not answer ({}); using a copy {}s old", url, e.text(), copy->age);
        return std::move(copy->body);
    }
    // A body the caller cannot read never replaces a copy it could.
    if (check && !check(body)) {
        if (!copy) return body;
        spdlog::warn("{} did not answer (its answer does not read as expected); using a copy {}s old", url, copy->age);
        return std::move(copy->body);
    }
    try {
        locked(db, [&](db::Connection& conn) {
            auto st = conn.prepare(
                "INSERT INTO manifest_cache (url, body, fetched_at) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(url) DO UPDATE SET body=excluded.body, fetched_at=excluded.fetched_at");
            st.bind(1, url).bind_blob(2, body).bind(3, std::max<int64_t>(0, options.clock()));
            st.run();
        });
    } catch (...) {
    }
    return body;
}

}  // namespace launcher_lib::fetch
