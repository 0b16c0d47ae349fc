#include "core/telemetry.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fsutil.hpp"

#ifndef NUVRA_CRASH_DSN
#define NUVRA_CRASH_DSN ""
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace launcher_lib::telemetry {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kMaxPendingPerStart = 20;
constexpr auto kMaxPendingAge = std::chrono::hours(24 * 30);
constexpr std::string_view kUserAgent = "nuvra-launcher/" NUVRA_VERSION;
constexpr std::string_view kRedacted = "[redacted]";

// ---- small text helpers ----

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_opaque(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '+' || c == '='; }

std::string lower_text(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string hex(const unsigned char* bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string new_event_id() {
    std::random_device rd;
    unsigned char b[16];
    for (size_t i = 0; i < sizeof b; i += 4) {
        uint32_t v = rd();
        std::memcpy(b + i, &v, 4);
    }
    return hex(b, sizeof b);
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string s(out);
    std::free(out);
    return s;
}

// ---- scrubbing ----

// Names whose values are credentials, as a key ("token=…", "\"password\": …") or a flag ("--accessToken …").
bool secret_name(std::string_view ident) {
    std::string l = lower_text(ident);
    for (std::string_view word : {"token", "password", "passwd", "secret", "authorization", "credential", "cookie",
                                  "apikey", "api_key", "api-key", "session", "signature"}) {
        if (l.find(word) != std::string::npos) return true;
    }
    return false;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Every environment value long enough to be told apart; the home directory as "~".
void scrub_environment(std::string& text) {
    std::vector<std::pair<std::string, std::string>> values;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        bool home = name == "HOME" && value.size() > 1;
        if (!home && value.size() < 6 && !(secret_name(name) && value.size() >= 3)) continue;
        values.emplace_back(std::string(value), home ? "~" : std::string(kRedacted));
    }
    std::sort(values.begin(), values.end(), [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
    for (auto& [value, with] : values) replace_all(text, value, with);
}

// scheme://user:password@host → scheme://[redacted]@host
void scrub_userinfo(std::string& text) {
    for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        size_t start = at + 3, end = start;
        while (end < text.size() && !std::strchr("/?# \t\r\n\"'<>", text[end])) ++end;
        size_t atsign = text.rfind('@', end == 0 ? 0 : end - 1);
        if (atsign == std::string::npos || atsign < start) continue;
        text.replace(start, atsign - start, kRedacted);
    }
}

// Values of secret keys and flags, and bearer/basic credentials.
std::string scrub_keyed(std::string_view in) {
    std::string out;
    size_t i = 0;
    // A value ends at a delimiter; a marker left by an earlier pass is part of the value, so the
    // whole value is replaced once instead of leaving a cut marker behind.
    auto value_end = [&](size_t from) {
        size_t j = from;
        while (j < in.size()) {
            if (in.substr(j, kRedacted.size()) == kRedacted) {
                j += kRedacted.size();
                continue;
            }
            if (std::strchr(" \t\r\n\"'&,;)]}", in[j])) break;
            ++j;
        }
        return j;
    };
    while (i < in.size()) {
        if (!is_ident(in[i]) || (i > 0 && is_ident(in[i - 1]))) {
            out += in[i++];
            continue;
        }
        size_t end = i;
        while (end < in.size() && is_ident(in[end])) ++end;
        std::string_view ident = in.substr(i, end - i);
        out.append(ident);
        i = end;
        std::string l = lower_text(ident);
        bool flag = ident.size() > 1 && ident[0] == '-';
        if (l == "bearer" || l == "basic") {
            size_t j = i;
            while (j < in.size() && in[j] == ' ') ++j;
            if (j > i && j < in.size() && value_end(j) > j) {
                out.append(in.substr(i, j - i));
                out.append(kRedacted);
                i = value_end(j);
            }
            continue;
        }
        if (!secret_name(ident)) continue;
        // key["']?\s*[=:]\s*["']?value, or --flag value
        size_t j = i;
        if (j < in.size() && (in[j] == '"' || in[j] == '\'')) ++j;
        while (j < in.size() && in[j] == ' ') ++j;
        bool keyed = j < in.size() && (in[j] == '=' || in[j] == ':');
        if (keyed) {
            ++j;
        } else if (!(flag && j > i)) {
            continue;
        }
        while (j < in.size() && in[j] == ' ') ++j;
        if (j < in.size() && (in[j] == '"' || in[j] == '\'')) ++j;
        size_t v = value_end(j);
        if (v == j) continue;
        if (std::string scheme = lower_text(in.substr(j, v - j)); scheme == "bearer" || scheme == "basic") {
            size_t k = v;
            while (k < in.size() && in[k] == ' ') ++k;
            if (k > v && value_end(k) > k) v = value_end(k);
        }
        out.append(in.substr(i, j - i));
        out.append(kRedacted);
        i = v;
    }
    return out;
}

// JWTs and long runs of letters and digits (tokens, keys, hashes).
std::string scrub_opaque(std::string_view in) {
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        if (!is_opaque(in[i])) {
            out += in[i++];
            continue;
        }
        // A run of opaque characters and dots (a JWT is three dotted parts starting "eyJ").
        size_t end = i;
        while (end < in.size() && (is_opaque(in[end]) || in[end] == '.')) ++end;
        std::string_view run = in.substr(i, end - i);
        if (run.substr(0, 3) == "eyJ" && std::count(run.begin(), run.end(), '.') >= 2) {
            out.append(kRedacted);
            i = end;
            continue;
        }
        size_t p = 0;
        while (p < run.size()) {
            if (run[p] == '.') {
                out += '.';
                ++p;
                continue;
            }
            size_t q = p;
            bool letter = false, digit = false;
            while (q < run.size() && run[q] != '.') {
                letter |= is_alpha(run[q]);
                digit |= is_digit(run[q]);
                ++q;
            }
            std::string_view part = run.substr(p, q - p);
            if (part.size() >= 24 && letter && digit) {
                out.append(kRedacted);
            } else {
                out.append(part);
            }
            p = q;
        }
        i = end;
    }
    return out;
}

// ---- HTTP ----

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The status of the answer; none when no answer came.
std::optional<long> post(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
                         long timeout_ms) {
    CURL* h = curl_easy_init();
    if (!h) return std::nullopt;
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    std::optional<long> status;
    if (curl_easy_perform(h) == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        status = code;
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return status;
}

// True when the service took the report (or refused it for good); false when it should be tried again.
bool deliver(const Dsn& dsn, const std::string& body, long timeout_ms) {
    std::vector<std::string> headers{
        "Content-Type: application/x-sentry-envelope",
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kUserAgent) +
            ", sentry_key=" + dsn.public_key,
    };
    auto status = post(dsn.envelope_url(), body, headers, timeout_ms);
    return status && *status != 429 && *status < 500;
}

// ---- events ----

struct HostContext {
    std::string os_name, os_version, arch, libc;
};

HostContext host_context() {
    HostContext h;
    utsname u{};
    if (uname(&u) == 0) {
        h.os_name = u.sysname;
        h.os_version = u.release;
        h.arch = u.machine;
    }
    h.libc = gnu_get_libc_version();
    return h;
}

json::Value contexts(const HostContext& h) {
    json::Value c = json::Value::object();
    c["os"] = {{"type", "os"}, {"name", h.os_name}, {"version", h.os_version}};
    c["device"] = {{"type", "device"}, {"arch", h.arch}};
    c["runtime"] = {{"type", "runtime"}, {"name", "glibc"}, {"version", h.libc}};
    return c;
}

json::Value make_event(std::string release, std::string environment, int64_t timestamp, const std::string& type,
                       const std::string& value, const std::string& mechanism, json::Value frames,
                       const HostContext& host) {
    json::Value exception = {{"type", type}, {"value", scrub(value)}};
    exception["mechanism"] = {{"type", mechanism}, {"handled", false}};
    if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
    json::Value e = json::Value::object();
    e["event_id"] = new_event_id();
    e["timestamp"] = timestamp;
    e["platform"] = "native";
    e["level"] = "fatal";
    e["release"] = std::move(release);
    e["environment"] = std::move(environment);
    e["exception"] = {{"values", json::Value::array({std::move(exception)})}};
    e["contexts"] = contexts(host);
    e["sdk"] = {{"name", "nuvra.crash"}, {"version", NUVRA_VERSION}};
    return e;
}

// Frames oldest call first, as the service expects.
json::Value frames_from_symbols(char** symbols, int n, int skip) {
    json::Value frames = json::Value::array();
    for (int i = n - 1; i >= skip; --i) frames.push_back(frame_from_symbol(symbols[i] ? symbols[i] : ""));
    return frames;
}

// ---- the process-wide client ----

struct Client {
    Dsn dsn;
    fs::path pending_dir;
    HostContext host;
    std::chrono::milliseconds flush_limit;
};

std::atomic<Client*> g_client{nullptr};  // clients live for the process once made
std::terminate_handler g_prev_terminate = nullptr;

// Signal-handler state, prepared at init: nothing there may allocate or lock.
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_prev_actions[std::size(kSignals)];
std::atomic<pid_t> g_capturing_tid{0};  // the thread that captures the one fatal error
char g_report_prefix[PATH_MAX];         // "<pending dir>/crash-", empty when there is none
char g_report_header[1024];             // the fixed lines of every signal report
void* g_altstack = nullptr;
size_t g_altstack_size = 0;

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Claims the capture for this thread. False when another fatal error is already being captured; the
// caller then gives the other thread time to finish before the process goes.
bool claim_capture() {
    pid_t none = 0;
    return g_capturing_tid.compare_exchange_strong(none, current_tid());
}

void wait_for_other_capture() {
    timespec ts{0, 100'000'000};
    for (int i = 0; i < 50; ++i) nanosleep(&ts, nullptr);
}

std::string pending_name(std::string_view suffix) {
    static std::atomic<int> counter{0};
    return fmt::format("crash-{}-{}-{}{}", unix_now(), getpid(), counter++, suffix);
}

void write_private_file(const fs::path& path, const std::string& bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    // Never waits on a FIFO left at the name: anything but a file there goes.
    int fd = fsutil::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, fsutil::Owner::launcher, 0600).release();
    if (fd < 0) throw last_os_error();
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw Error("writing the crash report");
    }
}

// The terminate handler's report: what was thrown, where, sent at once; kept for the next start
// when the service cannot be reached in time.
void capture_terminate(const Client& c) {
    std::string type = "std::terminate", value = "terminate called without an active exception";
    if (std::exception_ptr ep = std::current_exception()) {
        if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            value = e.what();
        } catch (...) {
            value = "uncaught exception";
        }
    }
    void* addrs[kMaxFrames];
    int n = backtrace(addrs, kMaxFrames);
    json::Value frames = json::Value::array();
    if (char** symbols = backtrace_symbols(addrs, n)) {
        frames = frames_from_symbols(symbols, n, 2);  // skip this function and the handler
        std::free(symbols);
    }
    json::Value event = make_event(std::string(kRelease), std::string(kEnvironment), unix_now(), type, value,
                                   "terminate", std::move(frames), c.host);
    if (deliver(c.dsn, envelope(event), c.flush_limit.count())) return;
    if (!c.pending_dir.empty()) write_private_file(c.pending_dir / pending_name(".event"), event.dump());
}

[[noreturn]] void on_terminate() {
    Client* c = g_client.load();
    if (c) {
        if (claim_capture()) {
            try {
                capture_terminate(*c);
            } catch (...) {
            }
        } else if (g_capturing_tid.load() != current_tid()) {
            wait_for_other_capture();
        }
    }
    if (g_prev_terminate) g_prev_terminate();
    std::abort();
}

// ---- async-signal-safe writing ----

struct SafeBuf {
    char data[PATH_MAX + 64];
    size_t len = 0;
    void add(const char* s) {
        while (*s && len + 1 < sizeof data) data[len++] = *s++;
        data[len] = 0;
    }
    void add_uint(unsigned long v) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = char('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n > 0 && len + 1 < sizeof data) data[len++] = tmp[--n];
        data[len] = 0;
    }
    void add_int(long v) {
        if (v < 0) {
            add("-");
            add_uint(static_cast<unsigned long>(-(v + 1)) + 1);
        } else {
            add_uint(static_cast<unsigned long>(v));
        }
    }
    void add_hex(uintptr_t v) {
        static const char digits[] = "0123456789abcdef";
        add("0x");
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = digits[v & 15];
            v >>= 4;
        } while (v && n < 20);
        while (n > 0 && len + 1 < sizeof data) data[len++] = tmp[--n];
        data[len] = 0;
    }
};

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

void write_signal_report(int sig, const siginfo_t* info, const void* uctx) {
    if (!g_report_prefix[0]) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    SafeBuf path;
    path.add(g_report_prefix);
    path.add_uint(static_cast<unsigned long>(now.tv_sec));
    path.add("-");
    path.add_uint(static_cast<unsigned long>(getpid()));
    path.add(".signal");
    SafeBuf tmp = path;
    tmp.add(".tmp");
    // Never waits on a FIFO at the name, nor writes through a link there.
    int fd = ::open(tmp.data, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, g_report_header, std::strlen(g_report_header));
    SafeBuf lines;
    lines.add("timestamp ");
    lines.add_uint(static_cast<unsigned long>(now.tv_sec));
    lines.add("\nsignal ");
    lines.add_int(sig);
    lines.add("\ncode ");
    lines.add_int(info ? info->si_code : 0);
    lines.add("\naddress ");
    lines.add_hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
#if defined(__x86_64__)
    if (uctx) {
        lines.add("\npc ");
        lines.add_hex(static_cast<uintptr_t>(static_cast<const ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]));
    }
#endif
    lines.add("\nframes\n");
    write_all(fd, lines.data, lines.len);
    void* addrs[kMaxFrames];
    int n = backtrace(addrs, kMaxFrames);
    backtrace_symbols_fd(addrs, n, fd);
    ::close(fd);
    ::rename(tmp.data, path.data);
}

void reraise_default(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // delivered with the default action once the handler returns
}

void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
    int saved = errno;
    if (claim_capture()) {
        write_signal_report(sig, info, uctx);
    } else if (g_capturing_tid.load() != current_tid()) {
        wait_for_other_capture();
    }
    // Else this thread already captured (an abort after the terminate handler, or a fault inside the capture).
    errno = saved;
    reraise_default(sig);
}

void install_handlers(const Client& c) {
    // Load the unwinder now: the first backtrace() would otherwise load a library inside the handler.
    void* warm[4];
    backtrace(warm, 4);

    g_report_prefix[0] = 0;
    if (!c.pending_dir.empty()) {
        std::string prefix = (c.pending_dir / "crash-").string();
        if (prefix.size() < sizeof g_report_prefix) std::memcpy(g_report_prefix, prefix.c_str(), prefix.size() + 1);
    }
    std::string header = fmt::format("nuvra-crash 1\nrelease {}\nenvironment {}\n", kRelease, kEnvironment);
    header.resize(std::min(header.size(), sizeof g_report_header - 1));
    std::memcpy(g_report_header, header.c_str(), header.size() + 1);

    // An alternate stack for this (the main) thread, so a stack overflow can still be reported.
    // Other threads run the handler on their own stack.
    size_t size = 64 * 1024;
#ifdef _SC_SIGSTKSZ
    long min = sysconf(_SC_SIGSTKSZ);
    if (min > 0) size = std::max(size, size_t(min) * 4);
#endif
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
        stack_t ss{};
        ss.ss_sp = mem;
        ss.ss_size = size;
        if (sigaltstack(&ss, nullptr) == 0) {
            g_altstack = mem;
            g_altstack_size = size;
        } else {
            munmap(mem, size);
        }
    }

    for (size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &g_prev_actions[i]);
    }
    g_prev_terminate = std::set_terminate(on_terminate);
}

void remove_handlers() {
    std::set_terminate(g_prev_terminate);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_prev_actions[i], nullptr);
    if (g_altstack) {
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        if (sigaltstack(&ss, nullptr) == 0) munmap(g_altstack, g_altstack_size);
        g_altstack = nullptr;
    }
}

// Sending of the reports left by earlier runs, flushed by the guard.
struct Upload {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

class ClientGuard final : public Guard {
  public:
    ClientGuard(std::shared_ptr<Upload> upload, std::chrono::milliseconds flush_limit)
        : upload_(std::move(upload)), flush_limit_(flush_limit) {}
    ~ClientGuard() override {
        {
            std::unique_lock lk(upload_->mu);
            upload_->cv.wait_for(lk, flush_limit_, [&] { return upload_->done; });
        }
        remove_handlers();
        g_capturing_tid = 0;
        g_client = nullptr;
    }

  private:
    std::shared_ptr<Upload> upload_;
    std::chrono::milliseconds flush_limit_;
};

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    return {};
}

std::optional<json::Value> read_pending_file(const fs::path& file, bool signal_report) {
    // The folder is the launcher's own: a report is read without waiting, and anything but a file
    // at its name goes.
    std::optional<std::string> bytes = fsutil::read_file_if_exists(file, fsutil::Owner::launcher);
    if (!bytes) return std::nullopt;
    const std::string& text = *bytes;
    if (signal_report) return event_from_signal_report(text);
    try {
        json::Value v = json::Value::parse(text);
        if (v.is_object()) return v;
    } catch (...) {
    }
    return std::nullopt;
}

bool pid_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The process that wrote a report: "crash-{time}-{pid}-{n}.event", "crash-{time}-{pid}.signal".
std::optional<pid_t> writer_of(std::string_view name) {
    if (!name.starts_with("crash-")) return std::nullopt;
    size_t time_end = name.find('-', 6);
    if (time_end == std::string_view::npos) return std::nullopt;
    size_t start = time_end + 1, end = start;
    while (end < name.size() && is_digit(name[end])) ++end;
    if (end == start || end - start > 9) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(name.substr(start, end - start))));
}

}  // namespace

// ---- address ----

std::string Dsn::envelope_url() const {
    return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path_prefix, project);
}

Dsn parse_dsn(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) throw Error("invalid character in address");
    }
    size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) throw Error("relative address without a scheme");
    Dsn d;
    d.scheme = lower_text(text.substr(0, sep));
    if (d.scheme != "https" && d.scheme != "http") throw Error(fmt::format("unsupported scheme `{}`", d.scheme));
    std::string_view rest = text.substr(sep + 3);
    if (rest.find_first_of("?#") != std::string_view::npos) throw Error("unexpected query or fragment");
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) throw Error("missing public key");
    std::string_view key = authority.substr(0, at);
    key = key.substr(0, key.find(':'));  // an old-style secret after the key is never used
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return is_alpha(c) || is_digit(c); })) {
        throw Error("invalid public key");
    }
    d.public_key = std::string(key);
    std::string_view host = authority.substr(at + 1);
    std::string_view name = host, port;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) throw Error("invalid IPv6 address");
        name = host.substr(0, close + 1);
        std::string_view after = host.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw Error("invalid port");
            port = after.substr(1);
        }
    } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty()) throw Error("invalid port");
    }
    if (name.empty() || name == "[]") throw Error("missing host");
    if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) ||
                          std::stoul(std::string(port)) > 65535)) {
        throw Error("invalid port");
    }
    std::string lname = lower_text(name);
    if (d.scheme == "http" && lname != "127.0.0.1" && lname != "localhost" && lname != "[::1]") {
        throw Error("plain http is allowed only to a loopback host");
    }
    d.host = std::string(host);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos) throw Error("missing project id");
    std::string_view project = path.substr(last + 1);
    if (project.empty()) throw Error("missing project id");
    if (!std::all_of(project.begin(), project.end(), is_digit)) {
        throw Error(fmt::format("invalid project id `{}`", project));
    }
    d.project = std::string(project);
    d.path_prefix = std::string(path.substr(0, last));
    return d;
}

std::optional<Dsn> read_config(std::string_view document) {
    json::Value config;
    try {
        config = json::Value::parse(document);
    } catch (...) {
        return std::nullopt;
    }
    if (!config.is_object()) return std::nullopt;
    auto it = config.find("dsn");
    if (it == config.end() || !it->is_string()) return std::nullopt;
    std::string_view text = trim(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    try {
        return parse_dsn(text);
    } catch (const std::exception& e) {
        spdlog::warn("error reporting disabled: the DSN did not parse ({})", e.what());
        return std::nullopt;
    }
}

std::string builtin_config() {
    json::Value config = json::Value::object();
    config["dsn"] = NUVRA_CRASH_DSN;
    config["organization"] = "nuvra";
    config["project"] = "nuvra-launcher";
    return config.dump();
}

fs::path default_pending_dir() {
    fs::path state;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
        state = s;
    } else if (fs::path home = home_dir(); !home.empty()) {
        state = home / ".local" / "state";
    } else {
        return {};
    }
    return state / "app.nuvra.launcher" / "crash-reports";
}

std::unique_ptr<Guard> init() { return init(Options{builtin_config(), default_pending_dir()}); }

std::unique_ptr<Guard> init(const Options& options) {
    try {
        std::optional<Dsn> dsn = read_config(options.config);
        if (!dsn) return nullptr;
        if (g_client.load()) return nullptr;  // one client per process
        curl_global_init(CURL_GLOBAL_DEFAULT);

        auto* client = new Client{*dsn, options.pending_dir, host_context(), options.flush_limit};
        if (!client->pending_dir.empty()) {
            std::error_code ec;
            fs::create_directories(client->pending_dir, ec);
            fs::permissions(client->pending_dir, fs::perms::owner_all, ec);
            if (!fs::is_directory(client->pending_dir, ec)) client->pending_dir.clear();
        }
        install_handlers(*client);
        g_client = client;

        auto upload = std::make_shared<Upload>();
        try {
            std::thread([client, upload] {
                try {
                    if (!client->pending_dir.empty()) {
                        send_pending(client->dsn, client->pending_dir, client->flush_limit);
                    }
                } catch (...) {
                }
                std::lock_guard lk(upload->mu);
                upload->done = true;
                upload->cv.notify_all();
            }).detach();
        } catch (...) {
            upload->done = true;  // no thread: the reports wait for another start
        }
        spdlog::info("error reporting on ({})", kEnvironment);
        return std::make_unique<ClientGuard>(upload, client->flush_limit);
    } catch (...) {
        return nullptr;
    }
}

// ---- scrubbing ----

std::string scrub(std::string_view text) {
    std::string s(text);
    scrub_environment(s);
    scrub_userinfo(s);
    s = scrub_keyed(s);
    return scrub_opaque(s);
}

// ---- report format ----

json::Value frame_from_symbol(std::string_view line) {
    json::Value f = json::Value::object();
    size_t lb = line.rfind('[');
    size_t rb = line.rfind(']');
    if (lb != std::string_view::npos && rb != std::string_view::npos && rb > lb) {
        f["instruction_addr"] = std::string(line.substr(lb + 1, rb - lb - 1));
    }
    std::string_view head = line.substr(0, lb == std::string_view::npos ? line.size() : lb);
    size_t lp = head.find('(');
    size_t rp = head.rfind(')');
    std::string_view module = trim(head.substr(0, lp));
    if (!module.empty()) {
        size_t slash = module.rfind('/');
        f["package"] = std::string(slash == std::string_view::npos ? module : module.substr(slash + 1));
    }
    if (lp != std::string_view::npos && rp != std::string_view::npos && rp > lp) {
        std::string_view sym = head.substr(lp + 1, rp - lp - 1);
        size_t plus = sym.rfind('+');
        std::string_view fn = sym.substr(0, plus);
        if (!fn.empty()) f["function"] = demangle(std::string(fn).c_str());
        if (plus != std::string_view::npos) f["symbol_offset"] = std::string(sym.substr(plus + 1));
    }
    return f;
}

std::optional<json::Value> event_from_signal_report(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    if (!std::getline(in, line) || line != "nuvra-crash 1") return std::nullopt;
    std::string release, environment, pc;
    int64_t timestamp = 0;
    int sig = 0;
    long code = 0;
    bool frames_follow = false;
    while (std::getline(in, line)) {
        if (line == "frames") {
            frames_follow = true;
            break;
        }
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
        try {
            if (key == "release") release = value;
            if (key == "environment") environment = value;
            if (key == "timestamp") timestamp = std::stoll(value);
            if (key == "signal") sig = std::stoi(value);
            if (key == "code") code = std::stol(value);
            if (key == "pc") pc = value;
        } catch (...) {
            return std::nullopt;
        }
    }
    if (release.empty() || environment.empty() || sig <= 0) return std::nullopt;
    std::vector<std::string> symbols;
    while (frames_follow && std::getline(in, line)) {
        if (!line.empty()) symbols.push_back(line);
    }
    // The first frames are the handler's own and the signal trampoline: start at the interrupted address.
    size_t first = 0;
    for (size_t i = 0; !pc.empty() && i < symbols.size(); ++i) {
        if (symbols[i].find("[" + pc + "]") != std::string::npos) {
            first = i;
            break;
        }
    }
    json::Value frames = json::Value::array();
    for (size_t i = symbols.size(); i > first; --i) frames.push_back(frame_from_symbol(symbols[i - 1]));
    const char* abbrev = sigabbrev_np(sig);
    std::string name = abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
    return make_event(release, environment, timestamp, name, fmt::format("Fatal signal {} (code {})", name, code),
                      "signalhandler", std::move(frames), host_context());
}

std::string envelope(const json::Value& event) {
    std::string payload = event.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    json::Value header = {{"event_id", event.value("event_id", new_event_id())}, {"sent_at", unix_now()}};
    json::Value item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

void send_pending(const Dsn& dsn, const fs::path& dir, std::chrono::milliseconds limit) {
    std::error_code ec;
    struct Entry {
        fs::file_time_type time;
        fs::path path;
    };
    std::vector<Entry> entries;
    auto now = fs::file_time_type::clock::now();
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        fs::path p = e.path();
        std::string name = p.filename().string();
        if (name.rfind("crash-", 0) != 0) continue;
        // A report of this very run is being written by its fatal error, which sends it itself or
        // leaves it for the next start: taking it here could send it twice.
        if (writer_of(name) == getpid()) continue;
        auto time = fs::last_write_time(p, ec);
        if (ec) continue;
        // A file claimed by a run that has gone is waiting again.
        if (size_t claim = name.find(".sending."); claim != std::string::npos) {
            pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + claim + 9));
            if (pid_alive(owner)) continue;
            fs::path back = p.parent_path() / name.substr(0, claim);
            fs::rename(p, back, ec);
            if (ec) continue;
            p = back;
        }
        std::string ext = p.extension().string();
        if (now - time > kMaxPendingAge || (ext == ".tmp" && now - time > std::chrono::hours(24))) {
            fs::remove(p, ec);
            continue;
        }
        if (ext == ".signal" || ext == ".event") entries.push_back({time, p});
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.time < b.time; });
    if (entries.size() > kMaxPendingPerStart) entries.resize(kMaxPendingPerStart);
    for (const auto& e : entries) {
        // Claim the file first so that two starts at once do not both send it.
        fs::path claimed = e.path;
        claimed += fmt::format(".sending.{}", getpid());
        fs::rename(e.path, claimed, ec);
        if (ec) continue;
        std::optional<json::Value> event;
        try {
            event = read_pending_file(claimed, e.path.extension() == ".signal");
        } catch (...) {
        }
        if (!event) {
            fs::remove(claimed, ec);  // unreadable: it will never send
            continue;
        }
        if (deliver(dsn, envelope(*event), limit.count())) {
            fs::remove(claimed, ec);
        } else {
            fs::rename(claimed, e.path, ec);
        }
    }
}

}  // namespace launcher_lib::telemetry
