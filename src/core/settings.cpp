#include "core/settings.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/utf8.hpp"

namespace launcher_lib::settings {

namespace fs = std::filesystem;

namespace {

// Lines end at a line feed, which a carriage return before it joins; a final line feed opens no
// further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<Settings> read_document(const fs::path& path, bool& missing) {
    missing = false;
    std::optional<std::string> bytes;
    try {
        bytes = fsutil::read_file_if_exists(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!bytes) {
        missing = true;
        return std::nullopt;
    }
    try {
        return json::from_text<Settings>(*bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A regular file at `path` that does not read as settings is moved aside to "{name}.unreadable"
// before a save replaces it, so the user's bytes are never lost to the defaults.
void keep_unreadable(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    bool missing;
    if (read_document(path, missing) || missing) return;
    fs::path kept = path;
    kept += ".unreadable";
    // The kept bytes may hold tokens like the settings: the owner's alone under their new name too.
    if ((st.st_mode & 07177) != 0) ::chmod(path.c_str(), st.st_mode & 0600);
    if (::rename(path.c_str(), kept.c_str()) != 0) {
        throw last_os_error().context(ctx_renaming(path, kept));
    }
}

// Temporaries of saves whose process is gone (killed mid-write) are removed; those of a live
// process, this one included, may still be renamed into place and stay.
void remove_stale_temporaries(const fs::path& path) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string prefix = "." + path.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        long long pid = 0;
        auto [p, e] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (e != std::errc() || p == rest.data() || *p != '-' || pid <= 0) continue;
        if (fsutil::process_running(pid)) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace

Settings Settings::load(const fs::path& path) {
    bool missing;
    if (std::optional<Settings> s = read_document(path, missing)) return *s;
    Settings defaults;
    // A file that is there but does not read never switches usage events on, not even through the
    // page saving the defaults it was shown.
    if (!missing) defaults.analytics = false;
    return defaults;
}

void Settings::save(const Settings& settings, const fs::path& path) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) fsutil::create_dirs(parent);
    remove_stale_temporaries(path);
    keep_unreadable(path);
    std::string text = json::dump_pretty(json::to_value(settings));
    // The file may hold tokens in envVars: readable by its owner only, like the database.
    with_context(ctx_writing(path), [&] { fsutil::write_file_atomic(path, text, 0600); });
}

std::optional<std::string> Settings::java_for(uint32_t major) const {
    auto it = java_paths.find(std::to_string(major));
    if (it == java_paths.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Settings::jvm_args() const {
    std::vector<std::string> args{fmt::format("-Xmx{}M", std::max<uint32_t>(memory_mb, 512))};
    for (auto& word : split_args(java_args)) args.push_back(std::move(word));
    return args;
}

std::vector<std::string> Settings::game_args() const {
    return {"--width", std::to_string(std::max<uint32_t>(width, 1)), "--height",
            std::to_string(std::max<uint32_t>(height, 1))};
}

std::vector<std::pair<std::string, std::string>> Settings::env_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string_view raw : split_lines(env_vars)) {
        std::string_view line = utf8::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = utf8::trim(line.substr(0, eq));
        if (name.empty()) continue;
        pairs.emplace_back(std::string(name), std::string(utf8::trim(line.substr(eq + 1))));
    }
    return pairs;
}

fs::path settings_path(const fs::path& root) { return root / "settings.json"; }

bool analytics_allowed(const fs::path& settings_file) { return Settings::load(settings_file).analytics; }

std::vector<std::string> split_args(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    char quote = 0;
    bool quoted = false;  // the current word had a quote, so it counts even when empty
    for (size_t i = 0; i < text.size();) {
        utf8::Char c = utf8::next(text, i);
        std::string_view bytes = text.substr(i, c.len);
        i += c.len;
        if (quote) {
            if (c.cp == static_cast<unsigned char>(quote)) {
                quote = 0;
            } else {
                word += bytes;
            }
        } else if (c.cp == '\'' || c.cp == '"') {
            quote = static_cast<char>(c.cp);
            quoted = true;
        } else if (utf8::is_space(c.cp)) {
            if (!word.empty() || quoted) words.push_back(std::move(word));
            word.clear();
            quoted = false;
        } else {
            word += bytes;
        }
    }
    if (!word.empty() || quoted) words.push_back(std::move(word));
    return words;
}

uint32_t total_memory_mb() { return total_memory_mb("/proc/meminfo"); }

uint32_t total_memory_mb(const fs::path& meminfo) {
    constexpr uint32_t kUnknown = 8192;
    std::string text;
    try {
        text = fsutil::read_file(meminfo);
    } catch (const Error&) {
        return kUnknown;
    }
    constexpr std::string_view prefix = "MemTotal:";
    for (std::string_view line : split_lines(text)) {
        if (line.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = utf8::trim(line.substr(prefix.size()));
        // The first word: up to the next white space.
        size_t end = 0;
        while (end < rest.size()) {
            utf8::Char c = utf8::next(rest, end);
            if (utf8::is_space(c.cp)) break;
            end += c.len;
        }
        std::string_view word = rest.substr(0, end);
        if (!word.empty() && word.front() == '+') word.remove_prefix(1);
        if (word.empty()) continue;
        uint64_t kib = 0;
        auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), kib);
        if (ec != std::errc() || ptr != word.data() + word.size()) continue;
        return static_cast<uint32_t>(kib >> 10);
    }
    return kUnknown;
}

void write_fullscreen(const fs::path& game_dir, bool on) {
    fs::path file = game_dir / "options.txt";
    // Bytes, not text: lines that are not valid UTF-8 are kept as they are. The file is the
    // player's (the game writes it too): anything but a file there, a FIFO say, is refused.
    std::optional<std::string> old = fsutil::read_file_if_exists(file, fsutil::Owner::player);
    std::vector<std::string_view> lines = split_lines(old ? std::string_view(*old) : std::string_view());
    const std::string line = fmt::format("fullscreen:{}", on ? "true" : "false");
    auto it =
        std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return l.substr(0, 11) == "fullscreen:"; });
    if (it != lines.end()) {
        *it = line;
    } else {
        lines.push_back(line);
    }
    std::string out;
    for (std::string_view l : lines) {
        out += l;
        out += '\n';
    }
    fsutil::create_dirs(game_dir);
    with_context(ctx_writing(file), [&] { fsutil::write_file_atomic(file, out); });
}

bool starter_account_done(db::Connection& conn) {
    auto st = conn.prepare("SELECT COUNT(*) FROM app_state WHERE key = 'starter_account'");
    return st.step() && st.int64(0) > 0;
}

void mark_starter_account_done(db::Connection& conn) {
    conn.prepare("INSERT OR REPLACE INTO app_state (key, value) VALUES ('starter_account', ?1)")
        .bind(1, std::to_string(db::now_unix()))
        .run();
}

Settings get_settings(const fs::path& root) { return Settings::load(settings_path(root)); }

void save_settings(const fs::path& root, const Settings& settings) { Settings::save(settings, settings_path(root)); }

uint32_t system_memory_mb() { return total_memory_mb(); }

}  // namespace launcher_lib::settings
