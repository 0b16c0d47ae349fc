// Crash reporting: a small crash-report client of our own, bound to the whole process.
//
// Fatal errors on every thread are captured: uncaught exceptions (through the terminate handler)
// are sent at once, with a 2 s limit; fatal signals write a minimal report file from the signal
// handler (nothing else is safe there), which the next start sends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace launcher_lib::telemetry {

inline constexpr std::string_view kRelease = "nuvra-launcher@" NUVRA_VERSION;
inline constexpr std::string_view kEnvironment = "production";

// Held while the process runs; flushes pending reports (up to 2 s) and closes the client when released.
class Guard {
  public:
    virtual ~Guard() = default;
};

// A parsed report address: https://KEY@HOST[:PORT][/PREFIX]/PROJECT. Plain http only to a loopback host.
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;  // with ":port" when given
    std::string path_prefix;
    std::string project;

    // Where envelopes go: {scheme}://{host}{prefix}/api/{project}/envelope/
    std::string envelope_url() const;
};

// Fails with the parser's message (no context added).
Dsn parse_dsn(std::string_view text);

// Decides from a reporting configuration document whether reporting is on. Off without a word when
// the document is not JSON, "dsn" is missing, not text or blank; off with the warning
// "error reporting disabled: the DSN did not parse ({})" when the trimmed text is no address.
std::optional<Dsn> read_config(std::string_view document);

// The compiled-in configuration: {"dsn", "organization", "project"}.
std::string builtin_config();

// Where reports that could not be sent wait for the next start: $XDG_STATE_HOME (or ~/.local/state)
// /app.nuvra.launcher/crash-reports. Empty when no home directory is known.
std::filesystem::path default_pending_dir();

struct Options {
    std::string config;                 // the reporting configuration document
    std::filesystem::path pending_dir;  // empty: signal reports cannot be kept
    // How long sending one report may take, and how long releasing the guard waits for the reports
    // of earlier runs to go.
    std::chrono::milliseconds flush_limit{2000};
};

// Starts crash reporting from the compiled-in configuration; none when reporting is off. Never fails.
std::unique_ptr<Guard> init();
std::unique_ptr<Guard> init(const Options& options);

// Removes what must never leave the machine from a text: environment values (the home directory
// becomes "~"), credentials in URLs, values of token/password/secret keys and flags, bearer
// credentials, JWTs and long opaque runs of letters and digits.
std::string scrub(std::string_view text);

// ---- pieces of the report format, exposed for tests ----

// One stack frame from a backtrace_symbols line ("/lib/x.so(func+0x1a)[0x7f...]"); module paths
// are cut to their file name.
json::Value frame_from_symbol(std::string_view line);
// Turns a report file written by the signal handler into an event; none when it does not read.
std::optional<json::Value> event_from_signal_report(std::string_view text);
// The envelope carrying one event.
std::string envelope(const json::Value& event);
// Sends every waiting report file in `dir` (oldest first, at most 20), each within `limit`; a file is
// removed once the service has taken it (any answer but 429 or 5xx). Reports written by this process
// are left for the next start. Blocking.
void send_pending(const Dsn& dsn, const std::filesystem::path& dir,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace launcher_lib::telemetry
