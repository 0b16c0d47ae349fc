#include "install/layout.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <utility>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::launch {

namespace {

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// An asset hash usable as a file name below the objects directory, with a whole-character fan-out.
bool usable_hash(std::string_view h) {
    if (h.size() < 2 || h.starts_with("..")) return false;
    if (h.find('/') != std::string_view::npos || h.find('\0') != std::string_view::npos) return false;
    // The fan-out directory h[0..2] must not end inside a character.
    return h.size() == 2 || (static_cast<unsigned char>(h[2]) & 0xC0) != 0x80;
}

// The index's objects as (name, hash), in ascending order of names; members without a text hash
// are left out. Fails with "asset index has no objects" when "objects" is not an object.
struct Index {
    std::vector<std::pair<std::string, std::string>> objects;
    bool virtual_tree = false;      // "virtual": the objects under their names in virtual/legacy
    bool map_to_resources = false;  // the same in the game directory's "resources"
};

Index read_index(std::string_view bytes) {
    json::Value doc = json::parse(bytes);
    auto objects = doc.is_object() ? doc.find("objects") : doc.end();
    if (objects == doc.end() || !objects->is_object()) throw Error("asset index has no objects");
    Index out;
    auto flag = [&](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_boolean() && it->get<bool>();
    };
    out.virtual_tree = flag("virtual");
    out.map_to_resources = flag("map_to_resources");
    for (auto it = objects->begin(); it != objects->end(); ++it) {
        const json::Value& obj = it.value();
        if (!obj.is_object()) continue;
        auto hash = obj.find("hash");
        if (hash == obj.end() || !hash->is_string()) continue;
        out.objects.emplace_back(it.key(), hash->get<std::string>());
    }
    std::sort(out.objects.begin(), out.objects.end());
    return out;
}

// The store's file of an object, when it is a regular file, with its status.
std::optional<fs::path> stored_object(const store::Store& store, const std::string& h, struct stat& st) {
    fs::path src = store.root / "assets" / h.substr(0, 2) / h;
    if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return src;
}

// Whose a tree of named objects is. The launcher's own (under the data root): whatever else stands
// at an object's name or on the way to it is a leftover and replaced. The player's (the game
// directory's "resources", where players of old versions put sounds and textures of their own in
// place of the game's): whatever stands there is theirs and kept, a file or a folder at an object's
// name, a file in the way of a folder; only what is missing is laid out.
enum class Tree { own, players };

// The folder `name` of the open directory `from`, made where missing; -1 when a symbolic link stands
// there, or, in the player's tree, anything else that is no folder (theirs, kept).
int open_dir(int from, const std::string& name, Tree tree) {
    if (tree == Tree::own) return fsutil::open_own_dir(from, name, fsutil::InTheWay::replaced);
    try {
        return fsutil::open_own_dir(from, name, fsutil::InTheWay::fails);
    } catch (const Error&) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) return -1;
        throw;
    }
}

// The folder `name` of the open directory `from` (at `path`), made where missing; none (-1) when a
// symbolic link stands there: what a link leads to belongs to someone else and is never written in.
// The asset trees are the launcher's own, so a file or anything else that is no folder at the name
// is a leftover and replaced.
Fd own_dir(int from, const std::string& name, const fs::path& path) {
    return with_context(ctx_creating(path), [&] { return Fd(open_dir(from, name, Tree::own)); });
}

// The directory that holds the tree `dir` (made when missing), opened as it is reached: the data
// root and the instance directory themselves may be links the user chose.
Fd open_holder(const fs::path& dir) {
    fs::path holder = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
    with_context(ctx_creating(holder), [&] { fsutil::create_dirs(holder); });
    Fd fd(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw last_os_error().context(ctx_opening(holder));
    return fd;
}

enum class Placed { kept, linked, copied };

// Lays the store's file `src` (of status `stored`) out as the entry `name` of the directory `dir`.
// A file that is still the store's own is kept, and in the player's tree anything at the name. Any
// other file at the name may hold bytes the store no longer vouches for (the store's file from
// before a repair replaced it, or a copy) and is linked again; where no link can be made, a copy
// stays until the store's file is replaced after it.
// `src` gives the store file's path, made only when something is placed.
template <class Src>
Placed place(const Src& src, const struct stat& stored, int dir, const std::string& name, Tree tree) {
    struct stat there {};
    bool gone = ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0;
    if (!gone && S_ISDIR(there.st_mode) && tree == Tree::own) {
        if (!fsutil::remove_tree_at(dir, name)) throw last_os_error();
        gone = ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0;
    }
    if (gone) {
        if (errno != ENOENT) throw last_os_error();
        if (::linkat(AT_FDCWD, src().c_str(), dir, name.c_str(), 0) == 0) return Placed::linked;
        fsutil::copy_file_atomic_at(src(), dir, name);
        return Placed::copied;
    }
    if (there.st_dev == stored.st_dev && there.st_ino == stored.st_ino) return Placed::kept;
    if (S_ISDIR(there.st_mode) || tree == Tree::players) return Placed::kept;
    if (link_replacing(src(), dir, name)) return Placed::linked;
    if (S_ISREG(there.st_mode) && !later(stored.st_mtim, there.st_mtim)) return Placed::kept;
    fsutil::copy_file_atomic_at(src(), dir, name);
    return Placed::copied;
}

void count(AssetCounts& counts, Placed placed) {
    if (placed == Placed::linked) ++counts.linked;
    if (placed == Placed::copied) ++counts.copied;
}

// Whether the file at `at`, in a folder reached through a link and left as it is, holds the
// object: the store's own file, or a file with the object's bytes.
bool serves(const fs::path& at, const struct stat& stored, std::string_view h) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_dev == stored.st_dev && st.st_ino == stored.st_ino) return true;
    if (st.st_size != stored.st_size) return false;
    try {
        std::string got = digest::file_hex(at);
        return std::equal(got.begin(), got.end(), h.begin(), h.end(),
                          [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
    } catch (...) {
        return false;
    }
}

void warn_unserved(size_t unserved, const fs::path& tree, Tree whose = Tree::own) {
    if (unserved == 0) return;
    if (whose == Tree::players) {
        spdlog::warn(
            "{} asset files are missing or differ under {}, where a link or a file of the player's stands "
            "on their way; it is left as it is",
            unserved, path_text(tree));
        return;
    }
    spdlog::warn("{} asset files are missing or differ under {}, reached through a link; it is left as it is", unserved,
                 path_text(tree));
}

std::vector<std::string> split_path(const std::string& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(rel.substr(start, slash - start));
    parts.push_back(rel.substr(start));
    return parts;
}

// The folders of one path below an open directory, kept open from one path to the next: the names
// come sorted, so a folder shared by consecutive paths is opened once.
class OpenPath {
  public:
    OpenPath(int base, Tree tree) : base_(base), tree_(tree) {}
    // The folder `parts` below the base, made where missing; -1 when a symbolic link stands on the
    // way (see own_dir), or in the player's tree anything else that is no folder. In the launcher's
    // own tree that is replaced. Valid until the next call.
    int reach(const std::vector<std::string>& parts) {
        size_t same = 0;
        while (same < open_.size() && same < parts.size() && open_[same].first == parts[same]) ++same;
        open_.erase(open_.begin() + same, open_.end());
        for (size_t i = same; i < parts.size(); ++i) {
            int from = i == 0 ? base_ : open_.back().second.get();
            if (from < 0) return -1;
            open_.emplace_back(parts[i], Fd(open_dir(from, parts[i], tree_)));
        }
        return open_.size() == parts.size() && !open_.empty() ? open_.back().second.get() : base_;
    }

  private:
    int base_;
    Tree tree_;
    std::vector<std::pair<std::string, Fd>> open_;
};

// Every object under its own name below `tree` (`base`, open): the names come from the index, so
// each must be a relative path that stays below the tree, and no folder reached through a link is
// written in.
void lay_out_named(const store::Store& store, const Index& index, int base, const fs::path& tree, Tree whose,
                   AssetCounts& counts) {
    size_t unserved = 0;
    OpenPath open(base, whose);
    for (const auto& [name, h] : index.objects) {
        if (!usable_hash(h)) continue;
        struct stat stored {};
        auto src = stored_object(store, h, stored);
        if (!src) continue;
        auto rel = zip::safe_path(name);
        if (!rel) {
            spdlog::warn("skipping the asset name {}: not a relative path inside the tree", nul_shown(name));
            continue;
        }
        std::vector<std::string> parts = split_path(*rel);
        std::string file = std::move(parts.back());
        parts.pop_back();
        with_context([&] { return fmt::format("laying out {}", path_text(tree / *rel)); },
                     [&] {
                         int dir = open.reach(parts);
                         if (dir < 0) {
                             unserved += !serves(tree / *rel, stored, h);
                             return;
                         }
                         count(counts, place([&] { return *src; }, stored, dir, file, whose));
                     });
    }
    warn_unserved(unserved, tree, whose);
}

}  // namespace

bool link_replacing(const fs::path& from, int dir, const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string tmp = fmt::format(".{}.{}-{}-{}.link", name, ::getpid(), ns, counter++);
    if (::linkat(AT_FDCWD, from.c_str(), dir, tmp.c_str(), 0) != 0) return false;
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        Error e = last_os_error();
        ::unlinkat(dir, tmp.c_str(), 0);
        throw e;
    }
    return true;
}

std::vector<DownloadRef> library_urls(const version::Version& version, const version::Platform& platform,
                                      const version::Features& features) {
    std::vector<DownloadRef> out;
    for (const auto& lib : version.libraries) {
        if (!version::rules_allow(lib.rules, platform, features)) continue;
        if (lib.has_natives()) {
            if (auto natives = library_natives_url(lib, platform)) out.push_back(std::move(*natives));
            // A natives library never falls back to a repository URL.
            if (!lib.downloads.artifact) continue;
        }
        if (auto artifact = library_artifact_url(lib)) out.push_back(std::move(*artifact));
    }
    return out;
}

namespace {

// Every text of a JVM argument list the rules admit: plain entries, and the value (one text or a
// list of texts) of each entry whose rules allow it.
void admitted_texts(const std::vector<json::Value>& values, const version::Platform& platform,
                    const version::Features& features, std::vector<std::string_view>& out) {
    for (const auto& v : values) {
        if (v.is_string()) {
            out.push_back(v.get_ref<const std::string&>());
            continue;
        }
        if (!v.is_object()) continue;
        std::vector<version::Rule> rules;
        if (auto it = v.find("rules"); it != v.end() && it->is_array()) {
            try {
                rules = json::from_value<std::vector<version::Rule>>(*it);
            } catch (...) {
                rules.clear();
            }
        }
        if (!version::rules_allow(rules, platform, features)) continue;
        auto value = v.find("value");
        if (value == v.end()) continue;
        if (value->is_string()) out.push_back(value->get_ref<const std::string&>());
        if (value->is_array())
            for (const auto& item : *value)
                if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
    }
}

// The file below the libraries directory that one list entry names after "${library_directory}":
// none for the bare directory, a folder, another placeholder or a path that climbs out.
std::optional<std::string> library_directory_file(std::string_view entry) {
    constexpr std::string_view kDir = "${library_directory}";
    size_t at = entry.find(kDir);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = entry.substr(at + kDir.size());
    if (!rest.starts_with('/')) return std::nullopt;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty() || rest.ends_with('/') || rest.find("${") != std::string_view::npos ||
        rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    for (size_t start = 0; start <= rest.size();) {
        size_t end = std::min(rest.find('/', start), rest.size());
        std::string_view piece = rest.substr(start, end - start);
        if (piece == "..") return std::nullopt;
        start = end + 1;
    }
    return std::string(rest);
}

}  // namespace

std::vector<std::string> library_directory_files(const version::Version& version, const version::Platform& platform,
                                                 const version::Features& features) {
    std::vector<std::string> out;
    if (!version.arguments) return out;
    std::vector<std::string_view> texts;
    admitted_texts(version.arguments->jvm, platform, features, texts);
    constexpr std::string_view kSeparator = "${classpath_separator}";
    for (std::string_view text : texts) {
        // A list joins its entries with the separator placeholder or the platform's own ":".
        std::vector<std::string_view> entries;
        for (size_t start = 0;;) {
            size_t placeholder = text.find(kSeparator, start);
            size_t colon = text.find(':', start);
            size_t end = std::min(placeholder, colon);
            entries.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) break;
            start = end + (end == placeholder ? kSeparator.size() : 1);
        }
        for (std::string_view entry : entries) {
            auto file = library_directory_file(entry);
            if (file && std::find(out.begin(), out.end(), *file) == out.end()) out.push_back(std::move(*file));
        }
    }
    return out;
}

AssetCounts hydrate_assets(const store::Store& store, std::string_view id, std::string_view index_bytes,
                           const fs::path& assets) {
    if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
        throw Error(fmt::format("asset index id `{}` is not a plain file name", id));
    }
    // Only the root's own asset tree is written: a folder of it that is a link (shared with another
    // program) is left as it is, down to its files' inodes. Anything else of the wrong kind in it is
    // a leftover and replaced, or it would fail every install from now on.
    Fd holder = open_holder(assets);
    Fd tree = own_dir(holder.get(), assets.filename().string(), assets);
    Fd indexes = tree.get() >= 0 ? own_dir(tree.get(), "indexes", assets / "indexes") : Fd();
    const std::string copy = fmt::format("{}.json", id);
    const fs::path copy_path = assets / "indexes" / copy;
    if (indexes.get() >= 0) {
        with_context(ctx_writing(copy_path), [&] {
            fsutil::write_file_atomic_at(indexes.get(), copy, index_bytes, 0666, fsutil::Owner::launcher);
        });
    } else if (fsutil::read_file_if_exists(copy_path) != std::optional<std::string>(index_bytes)) {
        spdlog::warn("the asset index copy {} is reached through a link; it is left as it is", path_text(copy_path));
    }

    const Index index = read_index(index_bytes);
    // Taken in the order of their hashes, so each fan-out folder is opened once, and an object that
    // several names share is laid out once.
    std::vector<std::string_view> hashes;
    hashes.reserve(index.objects.size());
    for (const auto& object : index.objects) {
        if (usable_hash(object.second)) hashes.push_back(object.second);
    }
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());

    AssetCounts counts;
    const fs::path objects_path = assets / "objects";
    std::optional<Fd> objects;  // made with the first object
    std::string fan;            // the fan-out folder: the store's open as `stored_fan`, the tree's as `dir`
    fs::path stored_fan_path;
    Fd stored_fan;
    std::optional<Fd> dir;  // opened with the fan-out folder's first object in the store
    size_t unserved = 0;
    for (std::string_view hash : hashes) {
        const std::string h(hash);
        if (fan.empty() || !hash.starts_with(fan)) {
            fan = h.substr(0, 2);
            stored_fan_path = store.root / "assets" / fan;
            stored_fan.reset(::open(stored_fan_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            dir.reset();
        }
        struct stat stored {};
        if (stored_fan.get() < 0 || ::fstatat(stored_fan.get(), h.c_str(), &stored, 0) != 0 || !S_ISREG(stored.st_mode))
            continue;
        if (!objects) objects = tree.get() >= 0 ? own_dir(tree.get(), "objects", objects_path) : Fd();
        if (!dir) dir = objects->get() >= 0 ? own_dir(objects->get(), fan, objects_path / fan) : Fd();
        if (dir->get() < 0) {
            unserved += !serves(objects_path / fan / h, stored, h);
            continue;
        }
        with_context(
            [&] { return fmt::format("placing {}", path_text(objects_path / fan / h)); },
            [&] { count(counts, place([&] { return stored_fan_path / h; }, stored, dir->get(), h, Tree::own)); });
    }
    warn_unserved(unserved, objects_path);
    return counts;
}

AssetCounts hydrate_named_assets(const store::Store& store, std::string_view index_bytes, const fs::path& assets,
                                 const fs::path& game_dir) {
    const Index index = read_index(index_bytes);
    AssetCounts counts;
    if (index.virtual_tree) {
        Fd holder = open_holder(assets);
        Fd tree = own_dir(holder.get(), assets.filename().string(), assets);
        Fd virt = tree.get() >= 0 ? own_dir(tree.get(), "virtual", assets / "virtual") : Fd();
        Fd legacy = virt.get() >= 0 ? own_dir(virt.get(), "legacy", assets / "virtual" / "legacy") : Fd();
        if (legacy.get() >= 0) {
            lay_out_named(store, index, legacy.get(), assets / "virtual" / "legacy", Tree::own, counts);
        } else {
            spdlog::warn("the named asset tree under {} is reached through a link; it is left as it is",
                         path_text(assets));
        }
    }
    if (index.map_to_resources) {
        Fd game(::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (game.get() < 0) throw last_os_error().context(ctx_opening(game_dir));
        const fs::path resources_path = game_dir / "resources";
        Fd resources = with_context(ctx_creating(resources_path),
                                    [&] { return Fd(open_dir(game.get(), "resources", Tree::players)); });
        if (resources.get() >= 0) {
            lay_out_named(store, index, resources.get(), resources_path, Tree::players, counts);
        } else {
            spdlog::warn("{} is a link or a file of the player's; it is left as it is", path_text(resources_path));
        }
    }
    return counts;
}

size_t extract_natives(const version::Version& version, const store::Store& store, const version::Platform& platform,
                       const version::Features& features, const fs::path& dir) {
    fsutil::create_dirs(dir);
    size_t written = 0;
    for (const auto& lib : version.libraries) {
        if (!version::rules_allow(lib.rules, platform, features)) continue;
        auto natives = library_natives_url(lib, platform);
        if (!natives) continue;
        auto jar = store.path_for(natives->url);
        if (!jar || !fsutil::regular_file_at(*jar)) continue;

        // An unreadable file is the system's error; one that is no ZIP archive says which file it was.
        if (fsutil::open_file(*jar, O_RDONLY, fsutil::Owner::player).get() < 0) throw last_os_error();
        auto archive = with_context([&] { return ctx_opening(*jar); }, [&] { return zip::Archive::open(*jar); });

        for (size_t i = 0; i < archive.size(); ++i) {
            const zip::Entry& entry = archive.entry(i);
            auto rel = zip::safe_path(entry.name);
            if (!rel || entry.is_dir()) continue;
            if (lib.excludes_entry(entry.name)) continue;
            std::string_view file = *rel;
            if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
            auto content = archive.open_entry(i);
            fsutil::write_stream_atomic(dir / std::string(file), *content);
            ++written;
        }
    }
    return written;
}

}  // namespace launcher_lib::launch
