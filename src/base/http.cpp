/*
 * Wraps libcurl for the launcher's HTTP requests. A Client holds the settings, a share handle
 * through which every transfer reuses DNS answers and TLS sessions, and a pool of multi handles. A
 * Transfer sets up one easy handle from those settings and the request's Options, and its
 * callbacks collect headers, pass on body chunks and decide on cancel, stall and redirect aborts.
 * Client::send ties these together for one request: it leases a Multi, drives the Transfer to
 * completion and gathers the body in a KeptBody that enforces size caps. A thread-local cancel
 * flag, installed by CancelScope, is picked up each time a transfer is reset.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace launcher_lib::http {

// on_progress takes int64_t where libcurl passes curl_off_t, so the callback's signature only
// matches while the two are the same type.
static_assert(std::is_same_v<curl_off_t, int64_t>, "the progress callback is declared with int64_t");

namespace {

// Multi handles kept for reuse; more than this many at once are closed when returned.
constexpr size_t kPooledMultis = 8;
// Passed to CURLOPT_MAXREDIRS: an eleventh redirect ends the transfer with libcurl's
// too-many-redirects error.
constexpr long kMaxRedirects = 10;

// Both Client and Transfer call this. call_once runs curl_global_init once per process, and `rc`
// is static, so a failed initialisation is rethrown on every later call rather than retried.
void global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw Error(fmt::format("initialising libcurl: {}", curl_easy_strerror(rc)));
}

// Handles are stored as void* so the header does not need curl.h; these casts restore their types.
CURL* easy_of(void* p) { return static_cast<CURL*>(p); }
CURLM* multi_of(void* p) { return static_cast<CURLM*>(p); }

// Strips leading blanks and trailing blanks and line ends, so a raw header line's " gzip\r\n"
// becomes "gzip".
std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// Names match case-insensitively and at their full length. When a header repeats, the first
// occurrence wins.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    }
    return std::nullopt;
}

}  // namespace

// ---- URL path segments ----

std::string path_segment(std::string_view text) {
    // Letters, digits and these marks stay as they are; every other byte becomes %XX in upper-case
    // hex. "/" is not kept, so "a/b" gives "a%2Fb", and "a b" gives "a%20b".
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
    // "." and ".." are escaped whole ("%2E%2E") so a URL parser cannot take them as dot segments
    // and step up a level.
    const bool dots = text == "." || text == "..";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     kKept.find(ch) != std::string_view::npos;
        if (plain && !dots) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// ---- reason phrases ----

std::string_view reason_phrase(long code) {
    // A code not listed answers the empty view, which status_text turns into the bare number.
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

std::string status_text(long code) {
    std::string_view reason = reason_phrase(code);
    // 404 gives "404 Not Found"; 299 has no phrase and gives just "299".
    return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

// ---- client ----

// DNS answers and TLS sessions shared by every handle of the client, each kind behind its own lock.
struct Client::Shared {
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data kind, indexed by its value, so DNS and TLS-session locking
    // never wait on each other.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The access mode is ignored: shared and exclusive requests both take the same exclusive lock.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[size_t(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[size_t(data)].unlock();
    }
};

// The Shared object lives on the heap, so the address given as CURLSHOPT_USERDATA stays fixed for
// the lock callbacks.
Client::Client(Settings settings) : settings_(std::move(settings)), shared_(std::make_unique<Shared>()) {
    global_init();
    shared_->share = curl_share_init();
    if (!shared_->share) throw Error("curl_share_init failed");
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Only multis idle in the pool are closed here, and the share handle is closed after them.
Client::~Client() {
    for (void* m : idle_multis_) curl_multi_cleanup(multi_of(m));
    if (shared_->share) curl_share_cleanup(shared_->share);
}

// Reuses the most recently returned multi. A new one is made outside the lock, and its connection
// cache is capped at max_idle_connections.
void* Client::lease_multi() const {
    {
        std::lock_guard lk(pool_mu_);
        if (!idle_multis_.empty()) {
            void* m = idle_multis_.back();
            idle_multis_.pop_back();
            return m;
        }
    }
    CURLM* m = curl_multi_init();
    if (!m) throw Error("curl_multi_init failed");
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, settings_.max_idle_connections);
    return m;
}

// Up to kPooledMultis (8) idle multis are kept; any returned beyond that are closed at once.
void Client::give_back(void* multi) const {
    {
        std::lock_guard lk(pool_mu_);
        if (idle_multis_.size() < kPooledMultis) {
            idle_multis_.push_back(multi);
            return;
        }
    }
    curl_multi_cleanup(multi_of(multi));
}

// Leases a multi, runs one transfer on it to completion and answers status, final headers and the
// kept body. `timeout` of zero means no overall limit.
Response Client::send(Transfer::Options options) const {
    Response r;
    Multi multi(*this);
    Transfer t(*this);
    KeptBody kept(options.max_body, options.max_error_body);
    bool timed_out = false;
    const auto timeout = options.timeout;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    t.reset(std::move(options), [&](std::string_view chunk) {
        // A small compressed body can decode to far more than arrived: the time limit is checked
        // here too, not only between network reads.
        if (timeout.count() > 0 && std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            return false;
        }
        return kept.take(t, chunk);
    });
    multi.add(t);
    // The multi handle goes back to the pool on the way out: detach the transfer first, always.
    struct Detach {
        Multi& m;
        Transfer& t;
        ~Detach() { m.remove(t); }
    } detach{multi, t};
    std::optional<Multi::Done> done;
    // A finished message is looked for before each step. When perform reports nothing running, the
    // loop goes straight back to read it instead of waiting in poll.
    while (!(done = multi.next_done())) {
        if (multi.perform() == 0) continue;
        multi.poll(std::chrono::milliseconds(1000));
    }
    // Checks run in order: the size cap first, then the time limit, then libcurl's error. Each of
    // the first two causes an aborting write whose curl code would otherwise be reported.
    if (kept.too_large()) throw Error(kept.too_large_text());
    if (timed_out) {
        throw Error(fmt::format("Operation timed out after {} milliseconds with {} bytes received", timeout.count(),
                                kept.size()));
    }
    // A cut-short error body made on_write answer 0, so libcurl ends with a write error. That is
    // expected here, and the truncated response is answered normally.
    if (done->code != CURLE_OK && !kept.cut_short()) throw Error(t.error_text(done->code));
    r.status = t.status();
    r.headers = t.headers();
    r.body = kept.release();
    return r;
}

// ---- kept bodies ----

bool KeptBody::take(const Transfer& t, std::string_view chunk) {
    // The cap follows the status at the time of the chunk. Error responses get their own, usually
    // smaller, cap and are truncated instead of refused.
    const bool error_status = !is_success(t.status());
    const size_t cap = error_status ? max_error_body_ : max_body_;
    if (!started_) {
        started_ = true;
        // A body declared too large is refused before any of it is kept.
        uint64_t declared = 0;
        auto length = t.header("Content-Length");
        if (!error_status && length &&
            std::from_chars(length->data(), length->data() + length->size(), declared).ec == std::errc() &&
            declared > max_body_) {
            too_large_ = true;
            return false;
        }
    }
    // With max_body 1000, 900 kept and a chunk of 200: a success refuses the body (too_large_); an
    // error status keeps 100 bytes, marks cut_short_ and makes the return below false, stopping
    // the transfer.
    if (chunk.size() > cap - kept_) {
        if (!error_status) {
            too_large_ = true;
            return false;
        }
        cut_short_ = true;
        chunk = chunk.substr(0, cap - kept_);
    }
    // The body is stored in 1 MiB blocks so growth never reallocates and copies everything kept so
    // far.
    constexpr size_t kBlock = size_t(1) << 20;
    while (!chunk.empty()) {
        if (blocks_.empty() || blocks_.back().size() == kBlock) {
            blocks_.emplace_back();
            blocks_.back().reserve(kBlock);
        }
        size_t n = std::min(chunk.size(), kBlock - blocks_.back().size());
        blocks_.back().append(chunk.substr(0, n));
        kept_ += n;
        chunk.remove_prefix(n);
    }
    return !cut_short_;
}

std::string KeptBody::too_large_text() const { return fmt::format("response body larger than {} bytes", max_body_); }

// Each block's memory is freed as soon as it has been copied out. After this the KeptBody holds
// nothing, and kept_ is back to 0.
std::string KeptBody::release() {
    std::string out;
    out.reserve(kept_);
    for (auto& b : blocks_) {
        out += b;
        std::string().swap(b);
    }
    blocks_.clear();
    kept_ = 0;
    return out;
}

// ---- transfers ----

namespace {
// Per thread: Transfer::reset copies whatever flag is current when the request is set up. Changing
// the scope afterwards does not affect that transfer.
thread_local CancelFlag current_cancel;
}  // namespace

// Installs `flag` for this thread and keeps the one it replaces; the destructor puts it back, so
// scopes nest.
CancelScope::CancelScope(CancelFlag flag) : previous_(std::exchange(current_cancel, std::move(flag))) {}
CancelScope::~CancelScope() { current_cancel = std::move(previous_); }

Transfer::Transfer(const Client& client) : client_(&client) {
    global_init();
    easy_ = curl_easy_init();
    if (!easy_) throw Error("curl_easy_init failed");
}

// The easy handle is cleaned up before the header and connect lists it may still point at are
// freed.
Transfer::~Transfer() {
    curl_easy_cleanup(easy_of(easy_));
    free_lists();
}

void Transfer::free_lists() {
    curl_slist_free_all(static_cast<curl_slist*>(header_list_));
    curl_slist_free_all(static_cast<curl_slist*>(connect_list_));
    header_list_ = connect_list_ = nullptr;
}

// curl_easy_reset drops every option, which is why the old lists can be freed right after it.
// `options_` is stored before any option points into it, because CURLOPT_POSTFIELDS uses the
// body's bytes in place rather than copying them.
void Transfer::reset(Options options, BodyFn on_body) {
    CURL* h = easy_of(easy_);
    curl_easy_reset(h);
    free_lists();
    options_ = std::move(options);
    on_body_ = std::move(on_body);
    headers_.clear();
    errbuf_[0] = '\0';

    const Settings& s = client_->settings_;
    curl_easy_setopt(h, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
    // Stops libcurl from using signals for timeouts, which would be unsafe with transfers running
    // on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::chrono::milliseconds(s.connect_timeout).count()));
    cancel_ = current_cancel;
    cancelled_ = false;
    redirect_refused_.reset();
    stalled_ = false;
    sent_ = false;
    head_received_ = false;
    // -1 never equals a byte count, so the first progress call after the request is sent always
    // counts as movement and restarts the idle clock.
    moved_ = -1;
    last_move_ = std::chrono::steady_clock::now();
    if (s.low_speed_window.count() > 0) {
        // libcurl's own check averages over several seconds, so a burst followed by silence is cut
        // only seconds after the window; the progress callback ends a silent transfer on time.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(s.low_speed_window.count()));
    }
    // The progress callback is set only when there is a stall window or a cancel flag to check.
    if (s.low_speed_window.count() > 0 || cancel_) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    }
    if (options_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.timeout.count()));
    // Advertise and decode every encoding libcurl was built with (gzip, Brotli, ...).
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // With https_redirects_only, a redirect to plain http is refused by libcurl itself.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options_.https_redirects_only ? "https" : "http,https");
    if (options_.redirect_check) {
        // Called once the connection for a request stands, before the request goes out on it.
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    }
    curl_easy_setopt(h, CURLOPT_SHARE, client_->shared_->share);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    // Lets Multi::next_done find the Transfer that owns a finished easy handle.
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);

    // libcurl keeps pointers to these lists, so they are held in members until the next reset or
    // destruction frees them.
    curl_slist* connect = nullptr;
    for (const auto& e : s.connect_to) connect = curl_slist_append(connect, e.c_str());
    if (connect) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect);
    connect_list_ = connect;
    curl_slist* headers = nullptr;
    for (const auto& hd : options_.headers) headers = curl_slist_append(headers, hd.c_str());
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    header_list_ = headers;

    // GET and HEAD use libcurl's own switches. A POST with a body needs no method option, and any
    // other method is sent as a custom request.
    if (options_.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (options_.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (options_.method == "POST" && options_.body) {
        // The body below makes it a POST; a custom method would stay "POST" on the GET that follows
        // a 301, 302 or 303, without a body.
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options_.method.c_str());
    }
    if (options_.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(options_.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, options_.body->data());
    }
}

// Answers 0 until a status line has been received.
long Transfer::status() const {
    long code = 0;
    curl_easy_getinfo(easy_of(easy_), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::optional<std::string> Transfer::header(std::string_view name) const { return find_header(headers_, name); }

// Causes are checked in priority order: cancel, a refused redirect, a stall, then libcurl's
// detailed buffer, and finally its generic text for `code`.
std::string Transfer::error_text(int code) const {
    if (cancelled_) return "cancelled";
    if (redirect_refused_) return "refusing a redirect: " + *redirect_refused_;
    if (stalled_) {
        return fmt::format("Operation too slow. Less than 1 bytes/sec transferred the last {} seconds",
                           client_->settings_.low_speed_window.count());
    }
    std::string detail = trim(errbuf_);
    if (!detail.empty()) return detail;
    return curl_easy_strerror(CURLcode(code));
}

// Answering anything other than `len` (here 0) makes libcurl abort the transfer with a write
// error. With no body callback, chunks are accepted and dropped.
size_t Transfer::on_write(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (!t->on_body_) return len;
    return t->on_body_(std::string_view(data, len)) ? len : 0;
}

// The first request (redirect count 0) is the caller's own URL and is not checked. For each later
// hop, a non-empty answer from redirect_check is the refusal reason and aborts the transfer.
int Transfer::on_prereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    CURL* h = easy_of(t->easy_);
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects == 0) return CURL_PREREQFUNC_OK;  // the caller's own URL
    char* url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
    try {
        t->redirect_refused_ = t->options_.redirect_check(url ? std::string(url) : std::string());
    } catch (...) {
        t->redirect_refused_ = "the address cannot be checked";
    }
    return t->redirect_refused_ ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// A non-zero return aborts the transfer. Cancellation is checked first, so a cancelled transfer
// reports "cancelled" even while stalled.
int Transfer::on_progress(void* self, int64_t, int64_t down, int64_t, int64_t up) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancel_ && t->cancel_->load()) {
        t->cancelled_ = true;
        return 1;
    }
    if (t->client_->settings_.low_speed_window.count() <= 0) return 0;
    auto now = std::chrono::steady_clock::now();
    if (!t->sent_) {
        // Connecting has its own time-out; the idle window runs once the request is on its way.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(easy_of(t->easy_), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        t->last_move_ = now;
        // Until the pre-transfer time is non-zero, the idle clock is held at now. With a 30 s
        // window, a slow connect is covered by the connect timeout rather than counted as a stall.
        t->sent_ = pretransfer > 0;
        return 0;
    }
    if (down + up != t->moved_) {
        t->moved_ = down + up;
        t->last_move_ = now;
        return 0;
    }
    // Only when the byte total has not changed for the whole window is the transfer marked stalled
    // and ended.
    if (now - t->last_move_ < t->client_->settings_.low_speed_window) return 0;
    t->stalled_ = true;
    return 1;
}

// libcurl calls this once per header line, including each status line and the blank line that ends
// a header block.
size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    std::string_view line(data, len);
    // A status line starts the headers of a new response (a redirect, an interim answer).
    if (line.starts_with("HTTP/")) {
        // Clearing on each status line keeps only the last response's headers, so those of
        // redirects and 1xx answers are dropped.
        t->headers_.clear();
    } else if (line == "\r\n" || line == "\n") {
        long code = t->status();
        bool followed = code >= 300 && code <= 399 && code != 304 && t->header("Location").has_value();
        // The head counts as received only for a final answer: at least 200 and not a redirect
        // that libcurl follows. A 304, or a 3xx without Location, is final.
        t->head_received_ = code >= 200 && !followed;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // A line without a colon, such as a folded continuation, is dropped.
        t->headers_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return len;
}

// Answers the scheme and host lower-cased, or none when libcurl cannot parse the URL or either
// part is missing.
std::optional<UrlParts> url_parts(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    char* scheme = nullptr;
    char* host = nullptr;
    // As the easy handle reads it: a URL without a scheme gets one guessed from its host.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        out = UrlParts{scheme, host};
        for (char& c : out->scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : out->host) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return out;
}

// ---- multi ----

Multi::Multi(const Client& client) : client_(&client), multi_(client.lease_multi()) {}

// The leased multi always goes back to the client's pool, where it is either kept or closed.
Multi::~Multi() { client_->give_back(multi_); }

void Multi::add(Transfer& t) {
    CURLMcode rc = curl_multi_add_handle(multi_of(multi_), easy_of(t.easy_));
    if (rc != CURLM_OK) throw Error(curl_multi_strerror(rc));
}

void Multi::remove(Transfer& t) { curl_multi_remove_handle(multi_of(multi_), easy_of(t.easy_)); }

// Answers how many transfers on this multi are still running; a libcurl error throws.
int Multi::perform() {
    int running = 0;
    CURLMcode rc = curl_multi_perform(multi_of(multi_), &running);
    if (rc != CURLM_OK) throw Error(curl_multi_strerror(rc));
    return running;
}

// Waits up to `max` for activity or a wakeup call; a negative duration is treated as zero.
void Multi::poll(std::chrono::milliseconds max) {
    curl_multi_poll(multi_of(multi_), nullptr, 0, int(std::max<int64_t>(0, max.count())), nullptr);
}

void Multi::wakeup() { curl_multi_wakeup(multi_of(multi_)); }

// Messages that are not DONE are skipped. Only the first finished transfer is answered, and any
// further messages stay queued for the next call.
std::optional<Multi::Done> Multi::next_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_of(multi_), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        return Done{static_cast<Transfer*>(priv), int(msg->data.result)};
    }
    return std::nullopt;
}

}  // namespace launcher_lib::http
