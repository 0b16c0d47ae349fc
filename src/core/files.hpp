// The instance file browser: paths from the interface confined to an instance directory, one-level
// listings, the end of a log file, and handing paths and web links to the desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app.hpp"
#include "commands/frame.hpp"
#include "base/json.hpp"

namespace launcher_lib::files {

struct Entry {
    std::string name;               // invalid UTF-8 replaced by U+FFFD
    bool is_dir = false;            // a symbolic link never counts as a directory
    std::optional<uint64_t> size;   // non-directories only (a link's own length)
    std::optional<uint64_t> items;  // directories only
    std::optional<int64_t> modified;
    std::optional<int64_t> created;  // where the file system records a birth time

    static constexpr std::string_view json_name = "Entry";
    static constexpr auto json_fields() {
        return std::tuple{json::required("name", &Entry::name),         json::required("is_dir", &Entry::is_dir),
                          json::optional("size", &Entry::size),         json::optional("items", &Entry::items),
                          json::optional("modified", &Entry::modified), json::optional("created", &Entry::created)};
    }
};

// The most `instance_file_tail` reads from the end of a file.
constexpr uint64_t kTailBytes = 524288;

// `rel` (from the interface) inside `base`. Fails with "{} leaves the instance directory" for ".." or a
// leading "/", and with "{} resolves outside the instance directory" when a symbolic link leads out,
// also for parts that do not exist yet (the deepest existing ancestor is checked).
std::filesystem::path resolve(const std::filesystem::path& base, std::string_view rel);
// One level of a directory: directories first, then the rest, each by lower-cased name. A missing path
// or a file gives an empty list.
std::vector<Entry> list(const std::filesystem::path& base, std::string_view rel);
// At most `max` bytes from the end of a regular file as text (invalid UTF-8 becomes U+FFFD).
std::string tail(const std::filesystem::path& base, std::string_view rel, uint64_t max);

// ---- command bodies ----

// `instance_files`
std::vector<Entry> instance_files(const App& app, int64_t id, const std::string& path);
// `instance_file_tail`
std::string instance_file_tail(const App& app, int64_t id, const std::string& path);
// `open_instance_path`: creates a missing directory first, then opens it.
void open_instance_path(const App& app, commands::Opener& opener, int64_t id, const std::string& path);
// Asks the opener to open `target`; a failure is the opener's own message, without context.
void open_with(commands::Opener& opener, const std::string& target);
// `open_url`: only http and https links.
void open_url(commands::Opener& opener, const std::string& url);

// Opens with the desktop's handler (xdg-open) started from an argument vector; does not wait for it.
class DesktopOpener : public commands::Opener {
  public:
    explicit DesktopOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    void open(const std::string& target) override;

  private:
    std::string program_;
};

}  // namespace launcher_lib::files
