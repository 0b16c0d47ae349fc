/*
 * Builds and checks the paths that world operations use. world_dir requires a plain name that
 * stays directly inside "saves" and names a real directory, not a link. create_datapacks_dir
 * builds on world_dir and clears leftover staging entries each time it is called. unique_sibling
 * names the hidden ".nuvra-" staging entries that remove_leftovers_in later deletes once their
 * process is gone. The last two functions decide features from the game version text alone.
 */
#include "worlds/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::worlds {

namespace {

// The name as its one plain component, none when it is anything else.
std::optional<std::string> plain_component(std::string_view name) {
    // A NUL is rejected first because c_str() would cut the name at it.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    auto parts = fsutil::components(fs::path(std::string(name)));
    if (parts.size() != 1) return std::nullopt;
    const std::string& only = parts.front();
    // A single "/" component comes from an absolute name, and "." or ".." would leave the saves
    // folder's level. For example, "a/b" has two components and is rejected at the size check
    // above.
    if (only == "/" || only == "." || only == "..") return std::nullopt;
    return only;
}

// An unsigned 32-bit decimal with an optional single "+".
std::optional<uint32_t> parse_u32(std::string_view field) {
    // "+5" gives 5 and "+" gives none. "-1" fails the digit loop. "4294967296" passes the loop but
    // from_chars reports result_out_of_range, so it also gives none.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    for (char c : field)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

}  // namespace

// The order matters. lstat must come before stat, because stat follows links and would accept a
// link to a directory. A failed lstat falls through to stat, which then reports the world as
// missing.
fs::path world_dir(const fs::path& instance_dir, std::string_view world) {
    auto name = plain_component(world);
    if (!name) throw Error("world must be a plain directory name");
    const fs::path saves = instance_dir / "saves";
    const fs::path folder = saves / *name;
    auto parent = fsutil::parent_components(folder);
    // Compared by components, the folder's parent must be exactly the saves folder.
    if (!parent || *parent != fsutil::components(saves)) throw Error("world escaped saves directory");
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error("world links are not allowed");
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Error(fmt::format("world {} does not exist", world));
    }
    return folder;
}

fs::path create_datapacks_dir(const fs::path& instance_dir, std::string_view world) {
    const fs::path datapacks = world_dir(instance_dir, world) / "datapacks";
    struct stat st {};
    if (::lstat(datapacks.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error("datapacks links are not allowed");
    // The world exists, so only the folder itself can be missing.
    if (::mkdir(datapacks.c_str(), 0777) != 0) {
        // errno is saved before stat can overwrite it. EEXIST is accepted only when a directory is
        // already there; a file of that name raises the saved EEXIST error.
        const int e = errno;
        if (e != EEXIST || ::stat(datapacks.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw os_error(e).context(ctx_creating(datapacks));
        }
    }
    // Runs on every call, so a leftover from a killed import is cleared the next time the folder
    // is used.
    remove_leftovers(datapacks);
    return datapacks;
}

std::string metadata_kind(std::string_view world) {
    // Unlike world_dir, this checks nothing on disk: the joined path's parent must be exactly
    // "saves", so "a/b" (parent saves/a) is an invalid world name.
    auto parent = fsutil::parent_components(fs::path("saves") / std::string(world));
    if (world.find('\0') != std::string_view::npos || !parent || *parent != std::vector<std::string>{"saves"}) {
        throw Error("invalid world name");
    }
    return fmt::format("datapack:{}", world);
}

fs::path unique_sibling(const fs::path& target, std::string_view tag) {
    // A clock set before the epoch clamps to 0 nanoseconds. Only the name is computed, nothing is
    // created, for example ".nuvra-1234-1700000000000000000-import".
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const uint64_t nanos = ns < 0 ? 0 : uint64_t(ns);
    fs::path out = target;
    out.replace_filename(fmt::format(".nuvra-{}-{}-{}", uint32_t(::getpid()), nanos, tag));
    return out;
}

void remove_leftovers(const fs::path& dir) {
    // O_NOFOLLOW makes the open fail when dir is itself a link, and O_DIRECTORY when it is not a
    // directory. Either failure simply returns, leaving the folder alone.
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return;
    remove_leftovers_in(fd.get());
}

void remove_leftovers_in(int dirfd) {
    // The descriptor is duplicated because closedir closes the one fdopendir took, and the
    // caller's dirfd must stay open. Fd holds the duplicate until fdopendir succeeds, then
    // releases it so it is not closed twice.
    Fd fd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd.get()), ::closedir);
    if (!d) return;
    fd.release();  // the stream owns it now
    // Names are collected first and removed afterwards, so the directory is not changed while
    // readdir walks it.
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d.get()))
        if (fsutil::left_by_gone_process(e->d_name, ".nuvra-")) gone.emplace_back(e->d_name);
    for (const std::string& name : gone) fsutil::remove_tree_at(dirfd, name);
}

// "1.13.2" → true and "1.20" → true. "1.12.2" → false, and with no "w" stays false. "26.1" has
// major 26 → true. "20w14a" has no dot and reaches the "w" check → true. "1.RV-Pre1" fails to
// parse its minor and also falls to the "w" check.
bool supports_datapacks(std::string_view game) {
    const size_t dot = game.find('.');
    if (dot != std::string_view::npos) {
        std::string_view rest = game.substr(dot + 1);
        auto major = parse_u32(game.substr(0, dot));
        // The minor field is the text up to the next dot, or all of the rest when there is none.
        auto minor = parse_u32(rest.substr(0, rest.find('.')));
        if (major && minor && (*major > 1 || (*major == 1 && *minor >= 13))) return true;
    }
    return game.find('w') != std::string_view::npos;
}

bool uses_resourcepack_directory(std::string_view game) {
    // The dot belongs to the prefix, so "26.1" matches but "260" and "25.4" do not.
    return game.starts_with("26.") || game.starts_with("27.") || game.starts_with("28.");
}

}  // namespace launcher_lib::worlds
