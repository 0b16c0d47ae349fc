#include "fake_server.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <zlib.h>

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace {

// cpp-httplib's server ignores SIGPIPE for the rest of the process when it is made: a program that
// serves ignores it from its start instead, so that no test is seen to change it.
const bool sigpipe_ignored_from_the_start = [] {
    // Runs during static initialisation, before main, in every program linking this file.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// httplib listens with a backlog of 5: a client opening many connections at once would see SYNs
// dropped and retried a second later. Listening again on the bound socket widens it.
template <class Base>
class Listener : public Base {
  public:
    using Base::Base;
    void widen_backlog() { ::listen(this->svr_sock_, 1024); }
};

// The handler pool, counting the connections it is handed (one task per accepted connection).
class CountingPool : public httplib::TaskQueue {
  public:
    // accepted is the server's connections_, which clear_log resets.
    CountingPool(size_t threads, std::atomic<size_t>& accepted) : pool_(threads), accepted_(accepted) {}
    // Counted when queued, so connections still waiting for a free thread are included.
    void enqueue(std::function<void()> fn) override {
        ++accepted_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    std::atomic<size_t>& accepted_;
};

// windowBits 15 + 16 makes zlib write a gzip header and trailer. The output buffer is sized from
// deflateBound, so one Z_FINISH call finishes the stream; any other result throws.
std::string gzip(const std::string& in) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, uLong(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    return out;
}

// "bytes=N-" or "bytes=N-M" (one range); none for anything else.
std::optional<std::pair<size_t, std::optional<size_t>>> parse_range(const std::string& v) {
    // "bytes=5-" gives (5, none) and "bytes=5-9" gives (5, 9). "bytes=9-5", "bytes=-5" and
    // "bytes=1-2,4-5" all give none, and the caller then sends the whole body.
    if (!v.starts_with("bytes=")) return std::nullopt;
    const char* p = v.data() + 6;
    const char* end = v.data() + v.size();
    size_t first = 0;
    auto r = std::from_chars(p, end, first);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return std::nullopt;
    p = r.ptr + 1;
    if (p == end) return std::pair{first, std::optional<size_t>()};
    size_t last = 0;
    r = std::from_chars(p, end, last);
    if (r.ec != std::errc() || r.ptr != end || last < first) return std::nullopt;
    return std::pair{first, std::optional<size_t>(last)};
}

}  // namespace

// l is kept as the derived type so the backlog can be widened after bind; server_ only sees the
// base.
FakeServer::FakeServer(size_t threads) {
    auto listener = std::make_unique<Listener<httplib::Server>>();
    auto* l = listener.get();
    server_ = std::move(listener);
    start(threads, [l] { l->widen_backlog(); });
}

// Throws if httplib could not load the certificate or key.
FakeServer::FakeServer(const Tls& tls, size_t threads) : tls_(true) {
    auto listener = std::make_unique<Listener<httplib::SSLServer>>(tls.cert_file.c_str(), tls.key_file.c_str());
    if (!listener->is_valid()) throw std::runtime_error("fake server: cannot load the certificate");
    auto* l = listener.get();
    server_ = std::move(listener);
    start(threads, [l] { l->widen_backlog(); });
}

void FakeServer::start(size_t threads, const std::function<void()>& widen_backlog) {
    // Each task queue httplib makes counts its connections into connections_.
    server_->new_task_queue = [this, threads] { return new CountingPool(threads, connections_); };
    server_->set_keep_alive_max_count(1000000);
    // A one-second keep-alive timeout closes idle connections quickly. The very high request count
    // lets a busy client reuse one connection without limit.
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);
    server_->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); });
    server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); });
    // Binds an ephemeral port on loopback only; zero or less means binding failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
    widen_backlog();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is only heard once the listener runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
    {
        std::lock_guard lk(mu_);
        // stopping_ is set under mu_ before notifying, so a waiter checking its predicate cannot
        // miss the change. Waiters then answer 503 or abort before stop() and join.
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    thread_.join();
}

std::string FakeServer::base() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
}

// The fields before the address are left empty, so the entry names no particular host or port.
std::string FakeServer::connect_to_all() const { return "::127.0.0.1:" + std::to_string(port_); }

// Replaces any earlier route for the same key. The key is matched against the target first and
// then the path.
void FakeServer::route(const std::string& path, FakeRoute r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
}

void FakeServer::serve_dir(std::filesystem::path dir) {
    std::lock_guard lk(mu_);
    dir_ = std::move(dir);
}

// Case-insensitive; the first matching header wins.
std::optional<std::string> FakeRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
    }
    return std::nullopt;
}

// Restarts the script at its first answer.
void FakeServer::script(const std::string& path, std::vector<FakeAnswer> answers) {
    std::lock_guard lk(mu_);
    scripts_[path] = Script{std::move(answers), 0};
}

// A released hold stays released for the server's lifetime, so later answers with the same hold go
// through at once.
void FakeServer::release(const std::string& hold) {
    {
        std::lock_guard lk(mu_);
        released_.push_back(hold);
    }
    stop_cv_.notify_all();
}

// Counts requests by path, not target, and rescans the log on each wake. It returns false if fewer
// than n have arrived by the timeout.
bool FakeServer::wait_hits(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return hits_cv_.wait_for(lk, timeout, [&] {
        size_t seen = 0;
        for (const auto& r : log_) seen += r.path == path;
        return seen >= n;
    });
}

// A hold waits until it is released or the server stops; on stop it answers 503. With stall_after,
// at most that many bytes are sent under the full declared length, then the provider waits up to
// 60 s or until stop and returns false. httplib then drops the connection and the client sees a
// short body.
bool FakeServer::answer_scripted(const FakeAnswer& a, void* response) {
    auto& res = *static_cast<httplib::Response*>(response);
    if (!a.hold.empty()) {
        std::unique_lock lk(mu_);
        stop_cv_.wait(lk, [&] {
            return stopping_ || std::find(released_.begin(), released_.end(), a.hold) != released_.end();
        });
        if (stopping_) {
            res.status = 503;
            return true;
        }
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.stall_after) {
        res.set_content(a.body, a.content_type);
        return true;
    }
    auto body = std::make_shared<std::string>(a.body);
    size_t stall_after = std::min(*a.stall_after, body->size());
    res.set_content_provider(body->size(), a.content_type,
                             [this, body, stall_after](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset < stall_after) {
                                     return sink.write(body->data() + offset, std::min(length, stall_after - offset));
                                 }
                                 wait_stopping(std::chrono::milliseconds(60000));
                                 return false;
                             });
    return true;
}

std::vector<FakeRequest> FakeServer::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

size_t FakeServer::hits(const std::string& path) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& r : log_) n += r.path == path;
    return n;
}

// Script positions and routes are kept; the hit counts drop to zero because they are read from the
// log.
void FakeServer::clear_log() {
    std::lock_guard lk(mu_);
    log_.clear();
    max_in_flight_ = 0;
    connections_ = 0;
}

// Returns true only if stopping_ was set within d; a d of zero just polls the flag.
bool FakeServer::wait_stopping(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return stop_cv_.wait_for(lk, d, [this] { return stopping_; });
}

void FakeServer::handle(const void* request, void* response) {
    const auto& req = *static_cast<const httplib::Request*>(request);
    auto& res = *static_cast<httplib::Response*>(response);

    // Raises max_in_flight_ to the current count. compare_exchange_weak reloads seen on failure,
    // so the loop ends once the stored maximum is at least now.
    size_t now = ++in_flight_;
    size_t seen = max_in_flight_;
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // Decrements in_flight_ on every return path.
    struct Leave {
        std::atomic<size_t>& n;
        ~Leave() { --n; }
    } leave{in_flight_};

    FakeRequest logged{
        req.method,
        req.get_header_value("Host"),
        req.path,
        req.has_header("Range") ? std::optional<std::string>(req.get_header_value("Range")) : std::nullopt,
        req.get_header_value("User-Agent"),
        req.get_header_value("Accept-Encoding"),
        req.remote_port,
        req.target,
        req.body,
        req.get_header_value("Content-Type"),
        {req.headers.begin(), req.headers.end()}};
    // Ranges are answered here, per mode; httplib must not apply them a second time.
    const_cast<httplib::Request&>(req).ranges.clear();

    std::optional<FakeRoute> found;
    std::optional<FakeAnswer> scripted;
    {
        std::lock_guard lk(mu_);
        log_.push_back(logged);
        hits_cv_.notify_all();
        // Scripts are keyed by path and take priority over routes. After the last answer, the last
        // one repeats: with two answers, hits 1, 2 and 3 get a0, a1 and a1.
        if (auto sc = scripts_.find(req.path); sc != scripts_.end() && !sc->second.answers.empty()) {
            Script& script = sc->second;
            scripted = script.answers[std::min(script.next, script.answers.size() - 1)];
            ++script.next;
        }
        // The full target, query included, is tried before the bare path.
        auto it = routes_.find(req.target);
        if (it == routes_.end()) it = routes_.find(req.path);
        if (it != routes_.end()) {
            found = it->second;
        } else if (dir_ && req.path.find("..") == std::string::npos) {
            std::ifstream in(*dir_ / req.path.substr(1), std::ios::binary);
            if (in) {
                std::ostringstream ss;
                ss << in.rdbuf();
                found = FakeRoute{.body = ss.str()};
            }
        }
    }

    if (scripted) {
        answer_scripted(*scripted, &res);
        return;
    }
    // The server-wide latency plus the route's own delay. If the server stops during the pause,
    // the answer is 503.
    auto pause = std::chrono::milliseconds(latency_ms_.load()) + (found ? found->delay : std::chrono::milliseconds(0));
    if (pause.count() > 0 && wait_stopping(pause)) {
        res.status = 503;
        return;
    }
    if (!found) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    FakeRoute r = std::move(*found);
    const std::string type = "application/octet-stream";
    using Mode = FakeRoute::Mode;
    switch (r.mode) {
        case Mode::ok: {
            // For a 1000-byte body, "bytes=990-2000" is clamped to 990-999 and answered 206 with
            // "bytes 990-999/1000". "bytes=1000-" gets 416. A malformed header gets the full 200.
            auto range = logged.range ? parse_range(*logged.range) : std::nullopt;
            if (!range) {
                res.status = 200;
                res.set_content(r.body, type);
                return;
            }
            size_t size = r.body.size();
            if (range->first >= size) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            size_t last = std::min(range->second.value_or(size - 1), size - 1);
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(size));
            res.set_content(r.body.substr(range->first, last - range->first + 1), type);
            return;
        }
        // Sends the whole body with 200 even when a Range header was sent.
        case Mode::ignore_range:
            res.status = 200;
            res.set_content(r.body, type);
            return;
        case Mode::status:
            res.status = r.status;
            res.set_content("status " + std::to_string(r.status), "text/plain");
            return;
        // XOR with a constant changes every byte but keeps the length, so only a content check can
        // tell the difference.
        case Mode::wrong_bytes: {
            std::string body = r.body;
            for (char& c : body) c = char(c ^ 0x5a);
            res.status = 200;
            res.set_content(body, type);
            return;
        }
        // gzip compresses the body here, while gzipped sends the body as given with the gzip
        // header.
        case Mode::gzip:
            res.status = 200;
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(r.body), type);
            return;
        case Mode::gzipped:
            res.status = 200;
            res.set_header("Content-Encoding", "gzip");
            res.set_content(r.body, type);
            return;
        case Mode::endless: {
            // Chunked, with no length. With ends_after = 0 it never ends until stop. With a
            // 16384-byte block and ends_after = 20000, two blocks (32768 bytes) go out before the
            // end, because the check comes before each write.
            auto block = std::make_shared<std::string>(std::max<size_t>(1, r.chunk), 'x');
            const size_t ends_after = r.ends_after;
            res.status = r.status;
            res.set_chunked_content_provider(type, [this, block, ends_after](size_t offset, httplib::DataSink& sink) {
                // Returning false on stop lets the handler thread drop the connection, so the
                // destructor's join does not wait for the stream.
                if (wait_stopping(std::chrono::milliseconds(0))) return false;
                if (ends_after && offset >= ends_after) {
                    sink.done();
                    return true;
                }
                return sink.write(block->data(), block->size());
            });
            return;
        }
        case Mode::reply:
            res.status = r.status;
            res.set_content(r.body, r.content_type);
            return;
        // Waits for stall_for or until stop, then answers 503 with no body.
        case Mode::silent:
            wait_stopping(r.stall_for);
            res.status = 503;
            return;
        // Declares max(body size, declared_length) bytes, sends at most stall_after of them, then
        // waits for stall_for or until stop and aborts the connection.
        case Mode::stall: {
            auto body = std::make_shared<std::string>(std::move(r.body));
            size_t stall_after = std::min(r.stall_after, body->size());
            auto stall_for = r.stall_for;
            res.status = 200;
            res.set_content_provider(
                std::max(body->size(), r.declared_length), type,
                [this, body, stall_after, stall_for](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset < stall_after) {
                        size_t n = std::min(length, stall_after - offset);
                        return sink.write(body->data() + offset, n);
                    }
                    wait_stopping(stall_for);
                    return false;
                });
            return;
        }
        case Mode::slow: {
            auto body = std::make_shared<std::string>(std::move(r.body));
            // Each call writes at most chunk bytes. Every chunk after the first waits chunk_delay
            // first, and a stop during that wait aborts the connection.
            size_t chunk = std::max<size_t>(1, r.chunk);
            auto delay = r.chunk_delay;
            res.status = 200;
            res.set_content_provider(body->size(), type,
                                     [this, body, chunk, delay](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (offset > 0 && wait_stopping(delay)) return false;
                                         return sink.write(body->data() + offset, std::min(length, chunk));
                                     });
            return;
        }
    }
}

// /endless streams blocks with no end. /declared sends 100 of 1000 bytes under a declared length
// of 2 GiB and then stalls. /endless-error streams endlessly with status 503.
void route_oversized(FakeServer& server) {
    server.route("/endless", FakeRoute{.mode = FakeRoute::Mode::endless, .chunk = 16384});
    server.route("/declared", FakeRoute{.mode = FakeRoute::Mode::stall,
                                        .body = std::string(1000, 'x'),
                                        .stall_after = 100,
                                        .declared_length = size_t(2) << 30});
    server.route("/endless-error", FakeRoute{.mode = FakeRoute::Mode::endless, .status = 503, .chunk = 16384});
}

}  // namespace testutil
