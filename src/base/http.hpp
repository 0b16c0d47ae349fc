// The one libcurl wrapper: a client with its shared settings, transfers (easy handles) driven by a
// multi handle, blocking requests, and the reason phrases libcurl does not give.
//
// A Client is shared by every thread. Each Multi leases one of the client's multi handles for the
// time it lives; the handle keeps its connection cache when returned, so later requests reuse the
// connections of earlier ones. DNS answers and TLS sessions are shared by all handles of a client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace launcher_lib::http {

inline constexpr std::string_view kUserAgent = "nuvra-launcher/0.4.4";

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(long code);
// "404 Not Found"; only the code when it has no reason phrase.
std::string status_text(long code);
inline bool is_success(long code) { return code >= 200 && code <= 299; }

// One URL path segment made from outside text (a game id, a version): the bytes a segment may hold
// as they are (letters, digits, "-._~", "!$&'()*+,;=", ":", "@"), every other byte %XX, so a space,
// "/", "?", "#" or "%" cannot change what the URL names. A segment of only "." or ".." has its dots
// escaped too, so it cannot climb.
std::string path_segment(std::string_view text);

struct Settings {
    std::string user_agent{kUserAgent};
    std::chrono::seconds connect_timeout{15};
    // A transfer moving less than 1 byte/s for this long is aborted; 0 switches the check off.
    std::chrono::seconds low_speed_window{30};
    // Idle connections each multi handle keeps for reuse.
    long max_idle_connections = 32;
    // libcurl CURLOPT_CONNECT_TO entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT").
    std::vector<std::string> connect_to;
    // Certificate authorities to trust instead of the system's (a PEM file); empty for the system's.
    std::string ca_file;
};

class Client;

// A flag raised by somebody who no longer waits for the work a thread does for them. While a
// CancelScope lives, every transfer set up on its thread is aborted soon (within a second) after the
// flag is raised, closing its connection; it fails with "cancelled".
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
class CancelScope {
  public:
    explicit CancelScope(CancelFlag flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

  private:
    CancelFlag previous_;
};

// What a request keeps of a body in memory: a whole answer, and the start of an error answer.
inline constexpr size_t kMaxKeptBody = size_t(64) << 20;
inline constexpr size_t kMaxErrorBody = size_t(64) << 10;
// What a file written to disk may take (after decoding) when nothing declares its size: an
// installer, a jar, a catalogue file, an update package. The largest real ones run to a few hundred
// MiB (a catalogue's resource pack or modpack archive); an endless answer stops here. A document or
// list written to disk is held to kMaxKeptBody, as a request keeping it in memory is.
inline constexpr uint64_t kMaxFileBody = uint64_t(1) << 30;

class Transfer;

// A body kept in memory within its bounds, in blocks joined once at the end (growing one buffer
// would copy it at every doubling, holding half as much again for a moment). A success body past
// `max_body` is refused, one whose Content-Length says it would be at its first bytes; an error
// answer's body is kept up to `max_error_body` and read no further.
class KeptBody {
  public:
    explicit KeptBody(size_t max_body = kMaxKeptBody, size_t max_error_body = kMaxErrorBody)
        : max_body_(max_body), max_error_body_(max_error_body) {}

    // Takes the next chunk of the body of `t`'s answer; false ends the transfer here (see too_large
    // and cut_short).
    bool take(const Transfer& t, std::string_view chunk);
    size_t size() const { return kept_; }
    // The success body passes `max_body`: the answer is refused.
    bool too_large() const { return too_large_; }
    // The error body reached `max_error_body`: what was kept stands, the rest was not read.
    bool cut_short() const { return cut_short_; }
    // "response body larger than {max_body} bytes"
    std::string too_large_text() const;
    // The bytes kept, joined; the blocks are freed as they are copied.
    std::string release();

  private:
    size_t max_body_, max_error_body_;
    std::vector<std::string> blocks_;
    size_t kept_ = 0;
    bool started_ = false, too_large_ = false, cut_short_ = false;
};

// One request on its easy handle. Reusable: reset() prepares the next request.
class Transfer {
  public:
    // Receives each chunk of the final response's body (already decoded); false aborts the transfer.
    using BodyFn = std::function<bool(std::string_view chunk)>;

    struct Options {
        std::string method = "GET";
        std::string url;
        std::vector<std::string> headers;  // "Name: value"
        std::optional<std::string> body;
        // Whole request, connecting until the last body byte; 0 means none.
        std::chrono::milliseconds timeout{0};
        // Redirects may lead to https only (for bytes that nothing else vouches for).
        bool https_redirects_only = false;
        // Asked with the URL of every request a redirect leads to, before anything is sent there: why
        // the request may not go there, or none. A refused redirect fails the transfer with
        // "refusing a redirect: {why}". For requests that carry a secret.
        std::function<std::optional<std::string>(const std::string& url)> redirect_check;
        // Client::send only: the most body bytes (after decoding) it keeps. A success body past
        // `max_body` fails the request; an error body is read no further than `max_error_body`.
        size_t max_body = kMaxKeptBody;
        size_t max_error_body = kMaxErrorBody;
    };

    explicit Transfer(const Client& client);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void reset(Options options, BodyFn on_body);

    const std::string& url() const { return options_.url; }
    // Status of the last response seen so far; 0 before one arrived.
    long status() const;
    // The head of the final response (not an interim answer, not a redirect being followed) has been
    // read whole: a later failure broke off its body.
    bool head_received() const { return head_received_; }
    // A header of the last response (name compared without letter case).
    std::optional<std::string> header(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // libcurl's description of a failed transfer, with its detail when it gave one.
    std::string error_text(int code) const;

    void* handle() const { return easy_; }

  private:
    friend class Multi;
    static size_t on_write(char* data, size_t size, size_t n, void* self);
    static size_t on_header(char* data, size_t size, size_t n, void* self);
    static int on_progress(void* self, int64_t down_total, int64_t down, int64_t up_total, int64_t up);
    static int on_prereq(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);

    const Client* client_;
    void* easy_ = nullptr;
    void free_lists();
    void* header_list_ = nullptr;
    void* connect_list_ = nullptr;
    char errbuf_[256] = {};
    Options options_;
    BodyFn on_body_;
    std::vector<std::pair<std::string, std::string>> headers_;
    CancelFlag cancel_;
    bool cancelled_ = false;
    // Why the redirect was not followed.
    std::optional<std::string> redirect_refused_;
    // The idle check: bytes moved so far and when that last changed.
    int64_t moved_ = -1;
    std::chrono::steady_clock::time_point last_move_;
    bool sent_ = false;
    bool stalled_ = false;
    bool head_received_ = false;
};

// A multi handle leased from the client: transfers run side by side, driven from one thread.
class Multi {
  public:
    explicit Multi(const Client& client);
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    void add(Transfer& t);
    void remove(Transfer& t);
    // Runs what is ready without waiting; answers the number of transfers still running.
    int perform();
    // Waits until a socket is ready, libcurl's own timer is due, wakeup() is called or `max` passed.
    void poll(std::chrono::milliseconds max);
    // Interrupts poll() from any thread.
    void wakeup();

    struct Done {
        Transfer* transfer;
        int code;  // CURLcode; 0 is success
    };
    std::optional<Done> next_done();

  private:
    const Client* client_;
    void* multi_ = nullptr;
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

// The scheme and host of a URL as libcurl reads it when sending (lower-case scheme; an IPv6 host in
// brackets); none when libcurl cannot parse it.
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::optional<UrlParts> url_parts(const std::string& url);

class Client {
  public:
    // Fails when libcurl cannot be set up.
    explicit Client(Settings settings = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Settings& settings() const { return settings_; }

    // Sends one request and reads the whole body. Any status is answered (an error body cut at
    // `max_error_body`); a request that cannot be sent, times out (also while a body is decoded) or
    // whose body breaks off fails with libcurl's description, one whose body passes `max_body` with
    // "response body larger than {} bytes".
    Response send(Transfer::Options options) const;

  private:
    friend class Multi;
    friend class Transfer;
    void* lease_multi() const;
    void give_back(void* multi) const;

    Settings settings_;
    struct Shared;
    std::unique_ptr<Shared> shared_;
    mutable std::mutex pool_mu_;
    mutable std::vector<void*> idle_multis_;
};

}  // namespace launcher_lib::http
