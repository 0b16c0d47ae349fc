// A fake HTTP server on 127.0.0.1 for network tests: serves in-memory bodies or a file tree, can be
// told per path to misbehave, and records what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testutil {

struct FakeRoute {
    enum class Mode {
        ok,            // 200, or 206 for a Range request (416 past the end)
        ignore_range,  // always 200 with the whole body
        status,        // `status` with a short text body
        wrong_bytes,   // the body with every byte changed, same length
        stall,         // sends `stall_after` bytes, then nothing until the server stops (or `stall_for`)
        slow,          // `chunk` bytes every `chunk_delay`
        gzip,          // the body gzip-compressed, "Content-Encoding: gzip"
        gzipped,       // the body as given (already gzip data), "Content-Encoding: gzip"
        endless,       // `status` with `chunk` bytes of "x" at a time, without end, until the client goes
        reply,         // `status` with the body as given, of type `content_type`
        silent,        // accepts the request and answers nothing until the server stops (or `stall_for`)
    };
    Mode mode = Mode::ok;
    std::string body;
    int status = 200;
    // Before any answer.
    std::chrono::milliseconds delay{0};
    size_t stall_after = 0;
    std::chrono::milliseconds stall_for{20000};
    // stall: the Content-Length declared in place of the body's own size (at least that).
    size_t declared_length = 0;
    size_t chunk = 4096;
    std::chrono::milliseconds chunk_delay{10};
    // endless: 0, or the body ends after all once this many bytes went (so a client that never stops
    // reading fails its test instead of filling the disk).
    size_t ends_after = 0;
    std::string content_type = "application/json";
};

struct FakeRequest {
    std::string method;
    std::string host;
    std::string path;
    std::optional<std::string> range;
    std::string user_agent;
    std::string accept_encoding;
    int remote_port = 0;
    std::string target;  // the request target as sent, query included and nothing decoded
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    // A request header (name compared without letter case); none when it was not sent.
    std::optional<std::string> header(const std::string& name) const;
};

// One scripted answer of a path, for any method (see FakeServer::script).
struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Not empty: the head waits until release(hold) is called (or the server stops).
    std::string hold;
    // Sends the head and this many body bytes, then nothing until the server stops.
    std::optional<size_t> stall_after;
};

class FakeServer {
  public:
    // Starts listening on a free port of 127.0.0.1 with `threads` handler threads.
    explicit FakeServer(size_t threads = 64);
    // The same over TLS with the given PEM certificate (chain) and key; base() is then https.
    struct Tls {
        std::string cert_file;
        std::string key_file;
    };
    explicit FakeServer(const Tls& tls, size_t threads = 64);
    // Stops: stalled bodies are released, handler threads joined.
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" ("https://" with TLS)
    std::string base() const;
    // A connect-to entry sending every host's requests here (see fetch::Options::connect_to).
    std::string connect_to_all() const;

    // Answers GET or POST `path` (e.g. "/a/b.jar") as told. Unknown paths answer 404.
    void route(const std::string& path, FakeRoute r);
    void serve(const std::string& path, std::string body) { route(path, FakeRoute{.body = std::move(body)}); }
    // Answers requests of `path` (any method) with `answers` in turn, the last one for every request
    // after it. Comes before route().
    void script(const std::string& path, std::vector<FakeAnswer> answers);
    // Lets the answers held under `hold` go (also those that arrive later).
    void release(const std::string& hold);
    // Waits until `path` has been asked `n` times; false when the time ran out first.
    bool wait_hits(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;
    // Files under `dir` answer their path relative to it (Mode::ok), read when asked.
    void serve_dir(std::filesystem::path dir);
    // Added before every answer.
    void set_latency(std::chrono::milliseconds latency) { latency_ms_ = latency.count(); }

    std::vector<FakeRequest> requests() const;
    // Requests for `path`.
    size_t hits(const std::string& path) const;
    // The most requests that were being answered at one time.
    size_t max_in_flight() const { return max_in_flight_; }
    // TCP connections accepted.
    size_t connections() const { return connections_; }
    void clear_log();

  private:
    void start(size_t threads, const std::function<void()>& widen_backlog);
    void handle(const void* req, void* res);
    bool wait_stopping(std::chrono::milliseconds d);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::string, FakeRoute> routes_;
    struct Script {
        std::vector<FakeAnswer> answers;
        size_t next = 0;
    };
    std::map<std::string, Script> scripts_;
    std::vector<std::string> released_;
    mutable std::condition_variable hits_cv_;
    bool answer_scripted(const FakeAnswer& a, void* res);
    std::optional<std::filesystem::path> dir_;
    std::vector<FakeRequest> log_;
    std::atomic<long long> latency_ms_{0};
    std::atomic<size_t> in_flight_{0};
    std::atomic<size_t> max_in_flight_{0};
    std::atomic<size_t> connections_{0};
};

// Answers past a small body bound: "/endless" a 200 without end (chunked), "/declared" a 200 that
// declares 2 GiB and sends 100 bytes, then nothing, "/endless-error" a 503 without end.
void route_oversized(FakeServer& server);

}  // namespace testutil
