/*
 * Checks a release endpoint for a newer version, verifies minisign signatures with OpenSSL's
 * Ed25519, and replaces the running program with a signed download. Updater::check fetches and
 * validates the release record through read_release, then files the Release under a fresh handle
 * in pending_. Updater::download_and_install takes a handle and, with installing_ guarding under
 * mu_, calls install. install checks the signature and its version before downloading, streams the
 * package into a temporary file beside the target, verifies signature and format, then renames the
 * file over the target. current_process and exec restart the program from its own executable and
 * arguments.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/http.hpp"
#include "base/runtime.hpp"

namespace launcher_lib::update {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A part with a leading zero is refused unless it is a lone "0": "007" fails and "0" passes.
// from_chars fails on values beyond uint64_t, which also returns false.
bool numeric_part(std::string_view s, uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
    // "1.2.3" gives ["1","2","3"]. An empty input, two dots in a row, or a leading or trailing dot
    // yields an empty identifier and so nullopt.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return std::nullopt;
        for (char c : id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// Returns -1 when the two positions run past the end or are not digits. Every caller's range check
// then rejects -1.
int two(std::string_view s, size_t at) {
    if (at + 2 > s.size() || !std::isdigit((unsigned char)s[at]) || !std::isdigit((unsigned char)s[at + 1])) return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// ---- OpenSSL ----

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Throws when OpenSSL cannot set up, and returns false only for a signature that does not verify.
// Ed25519 is one-shot in OpenSSL, hence the null digest and the single EVP_DigestVerify call.
bool ed25519_verify(const PublicKey& key, std::string_view sig, std::string_view msg) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) throw Error("cannot set up signature verification");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw Error("cannot set up signature verification");
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

std::string blake2b512(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1)
        throw Error("cannot compute BLAKE2b-512");
    return std::string(reinterpret_cast<char*>(out), len);
}

// BLAKE2b-512 over bytes fed piece by piece.
class Blake2b {
  public:
    Blake2b() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) != 1)
            throw Error("cannot compute BLAKE2b-512");
    }
    void update(std::string_view bytes) {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw Error("cannot compute BLAKE2b-512");
    }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) throw Error("cannot compute BLAKE2b-512");
        return std::string(reinterpret_cast<char*>(out), len);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// "a\r\nb\n" gives ["a","b"]: a final newline adds no empty line, and empty text gives an empty
// vector.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Any decoder failure becomes one error naming what was being decoded.
std::string decode_b64(std::string_view text, const char* what) {
    try {
        return digest::base64_decode(text);
    } catch (...) {
        throw Error(fmt::format("the {} is not valid base64", what));
    }
}

bool is_https(std::string_view url) {
    return url.size() > 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::string text_member(const json::Value& obj, const char* key, const char* where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        throw Error(fmt::format("the release record's {} has no \"{}\"", where, key));
    return it->get<std::string>();
}

}  // namespace

// Build metadata after the first '+' is validated and dropped, then pre-release identifiers after
// the first '-' are taken, then exactly three numeric core parts. "1.2.3-rc.1+b.5" gives 1, 2, 3
// with pre ["rc","1"].
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1))) return std::nullopt;
        text = text.substr(0, plus);
    }
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1));
        if (!pre) return std::nullopt;
        for (const auto& id : *pre)
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = identifiers(text);
    if (!core || core->size() != 3) return std::nullopt;
    if (!numeric_part((*core)[0], v.major) || !numeric_part((*core)[1], v.minor) || !numeric_part((*core)[2], v.patch))
        return std::nullopt;
    return v;
}

// Returns -1, 0 or 1. Build metadata is never stored, so it never affects the order.
int compare(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version without pre-release identifiers ranks above one with them.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        int c;
        if (xn && yn)
            c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
        else if (xn != yn)
            c = xn ? -1 : 1;
        else
            c = cmp(x.compare(y), 0);
        if (c) return c;
    }
    // With an equal prefix the longer list wins: "1.0.0-rc" < "1.0.0-rc.1".
    return cmp(a.pre.size(), b.pre.size());
}

// The 20-character minimum guarantees that every fixed index up to 19 exists before it is read.
bool is_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    if (s.size() < 20) return false;
    for (size_t i : {0, 1, 2, 3})
        if (!std::isdigit((unsigned char)s[i])) return false;
    // The four characters were just checked to be digits, so stoi cannot throw here.
    int year = std::stoi(std::string(s.substr(0, 4)));
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return false;
    int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
    // A second of 60 is allowed for a leap second.
    if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)
        return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February 29 passes only in leap years: 2000 is one, 1900 is not.
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
        if (i == start) return false;
    }
    if (i >= s.size()) return false;
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
    if (s[i] != '+' && s[i] != '-') return false;
    // The offset must be exactly "+HH:MM" or "-HH:MM" ending the string. two returns -1 for a
    // short tail, which the range checks refuse.
    int oh = two(s, i + 1), om = two(s, i + 4);
    return i + 6 == s.size() && s[i + 3] == ':' && oh >= 0 && oh <= 23 && om >= 0 && om <= 59;
}

// Bytes are emitted last to first: id bytes 01..08 give "0807060504030201".
std::string PublicKey::id_hex() const {
    // minisign shows the id as a little-endian number.
    std::string out;
    for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
    return out;
}

// The outer base64 holds a whole key file whose second line is base64 of 42 bytes: "Ed", an 8-byte
// key id and a 32-byte Ed25519 key.
PublicKey decode_public_key(std::string_view encoded) {
    std::string file = decode_b64(encoded, "public key");
    auto lines = lines_of(file);
    if (lines.size() < 2) throw Error("the public key is not a minisign public key");
    std::string raw = decode_b64(lines[1], "public key");
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) throw Error("the public key is not a minisign Ed25519 key");
    PublicKey key;
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

// Expects four lines: untrusted comment, signature line, trusted comment and global signature. The
// 74 raw bytes are a 2-byte algorithm, an 8-byte key id and a 64-byte signature; "ED" means the
// data signature covers the BLAKE2b-512 digest of the data.
Signature read_signature(std::string_view signature, const PublicKey& key) {
    std::string file = decode_b64(signature, "signature");
    auto lines = lines_of(file);
    if (lines.size() < 4 || !lines[2].starts_with("trusted comment: "))
        throw Error("the signature is not a minisign signature");
    std::string raw = decode_b64(lines[1], "signature");
    std::string global = decode_b64(lines[3], "signature");
    if (raw.size() != 74 || global.size() != 64) throw Error("the signature is not a minisign signature");
    Signature out;
    if (raw.compare(0, 2, "ED") == 0)
        out.prehashed = true;
    else if (raw.compare(0, 2, "Ed") == 0)
        out.prehashed = false;
    else
        throw Error("the signature uses an unknown algorithm");
    if (std::memcmp(raw.data() + 2, key.id.data(), 8) != 0)
        throw Error("the signature was made with another key than the configured one");
    out.sig = raw.substr(10, 64);
    // 17 is the length of "trusted comment: ".
    out.trusted_comment = std::string(lines[2].substr(17));
    // The global signature covers the data signature and the trusted comment together.
    if (!ed25519_verify(key, global, out.sig + out.trusted_comment))
        throw Error("the signature's trusted comment does not verify");
    return out;
}

// Needs the whole data in memory; install streams instead and verifies on its own.
void verify(std::string_view data, std::string_view signature, const PublicKey& key) {
    Signature s = read_signature(signature, key);
    std::string hashed = s.prehashed ? blake2b512(data) : std::string();
    if (!ed25519_verify(key, s.sig, s.prehashed ? std::string_view(hashed) : data))
        throw Error(std::string(kBadSignature));
}

// Fields are split on spaces and tabs. "file:x version:1.2.3" gives "1.2.3", and two version
// fields throw. When the last field ends at the size, start becomes size+1 and the loop stops
// after that field.
std::optional<std::string> signed_version(std::string_view comment) {
    std::optional<std::string> found;
    size_t start = 0;
    while (start <= comment.size()) {
        size_t end = comment.find_first_of("\t ", start);
        if (end == std::string_view::npos) end = comment.size();
        std::string_view field = comment.substr(start, end - start);
        if (field.starts_with("version:")) {
            if (found) throw Error("the update's signature names more than one version");
            found = std::string(field.substr(8));
        }
        start = end + 1;
    }
    return found;
}

// The comparison is exact, so "v1.2.3" in the comment does not match an offered "1.2.3".
void check_signed_version(const Signature& signature, std::string_view version) {
    auto signed_for = signed_version(signature.trusted_comment);
    if (!signed_for)
        throw Error("the update's signature does not name its version (no \"version:\" in its trusted comment)");
    if (*signed_for != version)
        throw Error(
            fmt::format("the update's signature is for version {}, not for the offered {}", *signed_for, version));
}

// The version, running version and pub_date are all validated before the newer-than check. A
// malformed record therefore throws even when it offers nothing new.
std::optional<Release> read_release(std::string_view text, std::string_view current) {
    json::Value record = with_context("reading the release record", [&] { return json::parse(text); });
    if (!record.is_object()) throw Error("the release record is not a JSON object");
    Release r;
    r.version = text_member(record, "version", "top level");
    auto offered = parse_semver(r.version);
    if (!offered) throw Error(fmt::format("the release record's version {} is not a semantic version", r.version));
    auto running = parse_semver(current);
    if (!running) throw Error(fmt::format("the running version {} is not a semantic version", current));
    if (auto it = record.find("pub_date"); it != record.end() && !it->is_null()) {
        if (!it->is_string() || !is_rfc3339(it->get<std::string>()))
            throw Error("the release record's pub_date is not an RFC 3339 date and time");
        r.date = it->get<std::string>();
    }
    if (auto it = record.find("notes"); it != record.end() && it->is_string()) r.body = it->get<std::string>();
    // An equal or older offered version means no update.
    if (compare(*offered, *running) <= 0) return std::nullopt;
    const json::Value* entry = nullptr;
    if (auto p = record.find("platforms"); p != record.end() && p->is_object()) {
        if (auto e = p->find(kPlatform); e != p->end()) {
            if (!e->is_object())
                throw Error(fmt::format("the release record's platform {} is not an object", kPlatform));
            entry = &*e;
        }
    }
    // The top-level url and signature are used only when no entry for this platform exists.
    // Without both fields the record is refused.
    if (!entry) {
        if (!record.contains("url") || !record.contains("signature"))
            throw Error(fmt::format("the release record has no package for {}", kPlatform));
        entry = &record;
    }
    r.url = text_member(*entry, "url", "package entry");
    r.signature = text_member(*entry, "signature", "package entry");
    // The record as served, in its own key order.
    r.raw = json::Value::parse(text);
    return r;
}

Updater::Updater(Config config) : config_(std::move(config)) {}

// The https check comes before any connection. A low-speed window of zero is passed here, while
// install passes the configured idle timeout. Returns JSON null when no newer release is offered.
json::Value Updater::check() {
    if (!is_https(config_.endpoint)) throw Error(fmt::format("the update endpoint {} is not https", config_.endpoint));
    http::Settings settings;
    settings.connect_timeout = config_.connect_timeout;
    settings.low_speed_window = std::chrono::seconds(0);
    settings.ca_file = config_.ca_file;
    http::Client client(settings);
    http::Transfer::Options options;
    options.url = config_.endpoint;
    options.timeout = config_.check_timeout;
    options.https_redirects_only = true;
    http::Response res = client.send(options);
    if (!http::is_success(res.status))
        throw Error(fmt::format("the update check failed with status: {}", http::status_text(res.status)));
    auto release = read_release(res.body, config_.current_version);
    if (!release) return nullptr;
    json::Value offer = json::Value::object();
    // The lock covers only handle allocation and the pending_ insert; the network request above
    // runs unlocked.
    std::lock_guard lock(mu_);
    // Handles only grow, and pending_ entries are not removed here, so a handle stays installable
    // after a failed attempt.
    int64_t handle = next_handle_++;
    offer["handle"] = handle;
    offer["version"] = release->version;
    offer["currentVersion"] = config_.current_version;
    offer["date"] = release->date ? json::Value(*release->date) : json::Value(nullptr);
    offer["body"] = release->body ? json::Value(*release->body) : json::Value(nullptr);
    offer["rawJson"] = release->raw;
    pending_.emplace(handle, std::move(*release));
    return offer;
}

// The release is copied under the lock so install runs unlocked. installing_ refuses a second
// concurrent install, and it is cleared on both success and failure.
void Updater::download_and_install(int64_t handle, const EventFn& on_event) {
    Release release;
    {
        std::lock_guard lock(mu_);
        if (installing_) throw Error("an update is already being installed");
        auto it = pending_.find(handle);
        if (it == pending_.end()) throw Error(fmt::format("no pending update with handle {}", handle));
        release = it->second;
        installing_ = true;
    }
    try {
        install(config_, release, on_event);
    } catch (...) {
        std::lock_guard lock(mu_);
        installing_ = false;
        throw;
    }
    std::lock_guard lock(mu_);
    installing_ = false;
}

namespace {

// Removes the temporary file unless it was renamed into place.
struct TempFile {
    std::filesystem::path path;
    Fd fd;
    bool kept = false;
    ~TempFile() {
        fd.reset();
        if (!kept && !path.empty()) ::unlink(path.c_str());
    }
};

// The package downloads beside the program: ".{name}.update-{pid}-XXXXXX", the pid telling those a
// killed update left from those still being written.
std::string download_prefix(const std::filesystem::path& target) {
    // Target "/usr/bin/foo" gives ".foo.update-", with the pid and mkstemp suffix appended by
    // install.
    return "." + target.filename().string() + ".update-";
}

// Removes the downloads of updates whose process is gone.
void remove_stale_downloads(const std::filesystem::path& target) {
    // A listing error ends the scan silently. lstat means a symlink is unlinked rather than
    // followed, and directories are left alone.
    const std::string prefix = download_prefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!fsutil::left_by_gone_process(it->path().filename().string(), prefix)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(it->path().c_str());
    }
}

// Checks the ELF magic, class and byte order, then reads bytes 16–19 as two little-endian 16-bit
// fields, type and machine.
bool is_x86_64_elf(std::string_view head) {
    if (head.size() < 20 || head.substr(0, 4) !=
                                "\x7f"
                                "ELF")
        return false;
    if (head[4] != 2 || head[5] != 1) return false;  // 64-bit, little-endian
    unsigned type = (unsigned char)head[16] | ((unsigned char)head[17] << 8);
    unsigned machine = (unsigned char)head[18] | ((unsigned char)head[19] << 8);
    return (type == 2 || type == 3) && machine == 62;
}

}  // namespace

void install(const Config& config, const Release& release, const EventFn& on_event) {
    if (!is_https(release.url)) throw Error(fmt::format("the update package {} is not https", release.url));
    PublicKey key = decode_public_key(config.pubkey);
    // What the signature vouches for is known before a byte is downloaded.
    Signature signature = read_signature(release.signature, key);
    // A version mismatch aborts before any network traffic.
    check_signed_version(signature, release.version);

    // The current target's mode bits are copied onto the new file later. A missing target stops
    // the install here.
    struct stat old {};
    if (::stat(config.target.c_str(), &old) != 0) throw last_os_error().context(ctx_reading(config.target));

    remove_stale_downloads(config.target);
    TempFile tmp;
    std::string pattern =
        (config.target.parent_path() / (download_prefix(config.target) + std::to_string(::getpid()) + "-XXXXXX"))
            .string();
    // mkstemp fills in the XXXXXX of pattern in place. The path is stored only after success, so
    // the destructor never unlinks the template text.
    tmp.fd.reset(::mkstemp(pattern.data()));
    if (tmp.fd.get() < 0) throw Error("failed to create temporary directory");
    tmp.path = pattern;

    http::Settings settings;
    settings.connect_timeout = config.connect_timeout;
    settings.low_speed_window = config.idle_timeout;
    settings.ca_file = config.ca_file;
    http::Client client(settings);
    http::Transfer transfer(client);
    http::Multi multi(client);

    const std::string too_large =
        fmt::format("the update package is larger than the limit of {} bytes", config.max_package_size);
    bool started = false;
    uint64_t received = 0;
    std::string head;  // the first bytes, for the format check
    Blake2b hash;
    std::optional<Error> write_failure, refused;
    // Runs at most once, on the first body chunk or after the transfer for an empty body. A
    // parsable Content-Length above the limit marks the download refused; an unparsable one is
    // just left out of the event.
    auto start = [&] {
        if (started) return;
        started = true;
        json::Value payload = json::Value::object();
        if (auto len = transfer.header("content-length")) {
            uint64_t n = 0;
            auto r = std::from_chars(len->data(), len->data() + len->size(), n);
            if (r.ec == std::errc()) {
                payload["contentLength"] = n;
                if (n > config.max_package_size) refused = Error(too_large);
            }
        }
        on_event(json::Value{{"event", "Started"}, {"data", payload}});
    };
    http::Transfer::Options options;
    options.url = release.url;
    options.https_redirects_only = true;
    transfer.reset(options, [&](std::string_view chunk) {
        // An error answer ends at its head: its body, however long, is not read.
        if (!http::is_success(transfer.status())) return false;
        start();
        // Subtracting from the limit cannot wrap, since received never exceeds it. Limit 100,
        // received 90, chunk 20: 20 > 10, so the download is refused.
        if (!refused && chunk.size() > config.max_package_size - received) refused = Error(too_large);
        if (refused) return false;
        try {
            fsutil::write_all(tmp.fd.get(), chunk);
        } catch (...) {
            write_failure = current_error();
            return false;
        }
        received += chunk.size();
        // Keeps only the first 64 bytes, enough for the header check.
        if (head.size() < 64) head.append(chunk.substr(0, 64 - head.size()));
        if (signature.prehashed) hash.update(chunk);
        on_event(json::Value{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
        return true;
    });
    multi.add(transfer);
    int code = 0;
    // Drives the transfer, waiting up to 200 ms between steps until it reports completion.
    while (true) {
        multi.perform();
        if (auto done = multi.next_done()) {
            code = done->code;
            break;
        }
        multi.poll(std::chrono::milliseconds(200));
    }
    multi.remove(transfer);
    // Refusal and write failure are checked first, because returning false from the callback also
    // makes the transfer end with an error code.
    if (refused) throw *refused;
    if (write_failure) throw write_failure->context(ctx_writing(tmp.path));
    long status = transfer.status();
    // An error answer is told by its status, also when its body was cut off or never came.
    const bool error_answer = transfer.head_received() && !http::is_success(status);
    // A transport error is reported only when no error-status head arrived; otherwise the status
    // message below is used.
    if (code != 0 && !error_answer) throw Error(transfer.error_text(code));
    if (!http::is_success(status))
        throw Error(fmt::format("Download request failed with status: {}", http::status_text(status)));
    // Called again so Started is sent even when no body chunk arrived.
    start();
    on_event(json::Value{{"event", "Finished"}, {"data", nullptr}});

    if (signature.prehashed) {
        if (!ed25519_verify(key, signature.sig, hash.finish())) throw Error(std::string(kBadSignature));
    } else {
        // A signature over the bytes themselves needs them all at once: read from the file's pages
        // (at most the size limit), not copied onto the heap.
        bool good = received == 0 ? ed25519_verify(key, signature.sig, {}) : false;
        if (received > 0) {
            void* map = ::mmap(nullptr, received, PROT_READ, MAP_PRIVATE, tmp.fd.get(), 0);
            if (map == MAP_FAILED) throw last_os_error().context(ctx_reading(tmp.path));
            good = ed25519_verify(key, signature.sig, std::string_view(static_cast<const char*>(map), received));
            ::munmap(map, received);
        }
        if (!good) throw Error(std::string(kBadSignature));
    }
    // The format is checked only after the signature has verified.
    if (!is_x86_64_elf(head)) throw Error("invalid updater binary format");
    // Only the permission bits 07777 are copied; the file type bits are masked off.
    if (::fchmod(tmp.fd.get(), old.st_mode & 07777) != 0) throw last_os_error().context(ctx_writing(tmp.path));
    if (::fsync(tmp.fd.get()) != 0) throw last_os_error().context(ctx_writing(tmp.path));
    // The file is closed before waiting and renaming so this process holds no writable descriptor
    // to it.
    tmp.fd.reset();
    // The new program is run once it is in place: no child started during the download may still hold it.
    runtime::wait_for_child_starts();
    if (::rename(tmp.path.c_str(), config.target.c_str()) != 0)
        throw last_os_error().context(ctx_renaming(tmp.path, config.target));
    tmp.kept = true;
    // Syncing the directory makes the rename durable. Failing to open or sync it is ignored, since
    // the new program is already in place.
    int dir = ::open(config.target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// /proc/self/cmdline is NUL-separated, and its final NUL adds no empty argument because the loop
// stops at the end. With no arguments, the executable path becomes argv[0].
Process current_process() {
    Process p;
    p.exe = std::filesystem::read_symlink("/proc/self/exe");
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        p.args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (p.args.empty()) p.args.push_back(p.exe.string());
    return p;
}

// Returns only by throwing: a successful execv replaces the process.
void exec(const Process& p) {
    std::vector<char*> argv;
    for (const auto& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(p.exe.c_str(), argv.data());
    throw last_os_error().context(fmt::format("starting {}", path_text(p.exe)));
}

}  // namespace launcher_lib::update
