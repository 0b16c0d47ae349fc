// Self-update of the program: the release record on the download host, minisign signatures over
// OpenSSL, and the replacement of the running executable with a verified package.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"

namespace launcher_lib::update {

// ---- versions and dates ----

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
// A SemVer 2.0 version ("1.0.0-beta+1"); none for anything else ("1.0", "v0.5.0", "01.2.3").
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: negative, zero or positive.
int compare(const SemVer& a, const SemVer& b);
// An RFC 3339 date and time ("2025-01-31T12:00:00.5+03:30").
bool is_rfc3339(std::string_view text);

// ---- minisign ----

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
    // The key id as minisign prints it ("9C9EE7868841E0AF").
    std::string id_hex() const;
};
// The key file base64-encoded once more (the configured form).
PublicKey decode_public_key(std::string_view encoded);
// A .minisig file (base64-encoded once more) of the configured key whose trusted comment verifies.
struct Signature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 digest of the data; "Ed": over the data itself
    std::string sig;        // the 64 bytes of the data signature
    std::string trusted_comment;
};
// Fails when the file is no minisign signature, was made with another key or its trusted comment
// does not verify.
Signature read_signature(std::string_view signature, const PublicKey& key);
// Checks `data` against the .minisig file base64-encoded once more; fails with
// kBadSignature (or a more precise reason) when it does not verify.
void verify(std::string_view data, std::string_view signature, const PublicKey& key);
inline constexpr std::string_view kBadSignature = "the update's signature does not match the configured public key";

// The version a trusted comment signs: the value of its one "version:" field, fields being
// separated by tabs or spaces ("timestamp:1700000000\tfile:launcher\tversion:0.5.0"). None without
// such a field; a comment with two of them is refused.
std::optional<std::string> signed_version(std::string_view trusted_comment);
// Refuses a signature whose trusted comment does not name exactly `version`, so that a package
// signed for one version cannot be offered as another.
void check_signed_version(const Signature& signature, std::string_view version);

// ---- the updater ----

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Config {
    std::string endpoint;          // https URL of the release record
    std::string pubkey;            // configured form of the public key
    std::string ca_file;           // certificate authorities instead of the system's; empty for the system's
    std::filesystem::path target;  // the executable to replace
    std::string current_version = "0.4.4";
    std::chrono::milliseconds check_timeout{30000};
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds idle_timeout{30};
    // A package body above this many bytes (after decoding) is refused, announced or as it arrives:
    // the bound of every downloaded file whose size nothing declares.
    uint64_t max_package_size = http::kMaxFileBody;
};

struct Release {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    json::Value raw;
    std::string url;
    std::string signature;
};

// Reads a release record; none when it is not newer than `current`. Fails on a bad record or a
// newer one without a package for this platform.
std::optional<Release> read_release(std::string_view text, std::string_view current);

// One download event: {"event": "Started"|"Progress"|"Finished", "data": {...}}.
using EventFn = std::function<void(const json::Value&)>;

class Updater {
  public:
    explicit Updater(Config config);
    const Config& config() const { return config_; }

    // The offer {"handle","version","currentVersion","date","body","rawJson"} or null.
    json::Value check();
    // Downloads the pending update of `handle`, verifies and installs it over the target. Refused
    // while another one runs or for an unknown handle.
    void download_and_install(int64_t handle, const EventFn& on_event);

  private:
    Config config_;
    std::mutex mu_;
    std::map<int64_t, Release> pending_;
    int64_t next_handle_ = 1;
    bool installing_ = false;
};

// Checks that the signature is of the configured key and signs the offered version, streams `url`
// into a hidden sibling of `target` (never whole in memory, at most `max_package_size` bytes),
// verifies it and renames it over `target`.
void install(const Config& config, const Release& release, const EventFn& on_event);

// ---- restart ----

// The running program as it was started: its executable's path and its arguments (argv[0] first).
struct Process {
    std::filesystem::path exe;
    std::vector<std::string> args;
};
// Read from /proc at start-up, before an update can replace the executable.
Process current_process();
// Replaces the process image with `p` (same arguments); returns only by failing.
[[noreturn]] void exec(const Process& p);

}  // namespace launcher_lib::update
