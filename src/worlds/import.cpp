#include "worlds/import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/io.hpp"
#include "base/utf8.hpp"
#include "base/zip.hpp"
#include "worlds/paths.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::worlds {

namespace {

// A new file at `path`: never an existing name, never through a link.
Fd create_new(const fs::path& path) {
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.get() < 0) throw last_os_error();
    return f;
}

void pump(io::ByteReader& in, int fd) {
    std::unique_ptr<char[]> buf(new char[256 * 1024]);
    while (size_t n = in.read(buf.get(), 256 * 1024)) fsutil::write_all(fd, std::string_view(buf.get(), n));
}

// Removes the file or link at `path`; nothing there is no error, a folder is.
void remove_file_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (::unlink(path.c_str()) != 0) throw last_os_error();
}

// Renames `from` to `to` unless something stands at `to`.
void rename_new(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) throw last_os_error();
}

// Runs f; a failure removes the staged file `temp` before it leaves.
template <class F>
void cleaning(const fs::path& temp, F&& f) {
    try {
        f();
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

constexpr const char* kResources = "resources.zip";

std::string ctx_replacing(const fs::path& target) { return fmt::format("replacing {}", path_text(target)); }

// A folder at the pack's name is not the import's to remove: refused, as the plain copy refuses it.
void check_pack_target(int dirfd, const fs::path& target) {
    struct stat st {};
    if (::fstatat(dirfd, kResources, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        throw os_error(EISDIR).context(ctx_replacing(target));
}

// The world folder of a bundle's resource pack, opened without following a link. The pack goes
// into the world itself, or into its "resourcepacks" folder for the versions that have one. Before
// anything is written, what stands on the way is checked: a link there is refused, as a linked
// datapacks folder is (the pack would replace another program's file), and so is a file where the
// folder goes or a folder where the pack goes.
Fd open_resource_world(const fs::path& instance_dir, std::string_view world, std::string_view game) {
    const fs::path folder = world_dir(instance_dir, world);
    Fd world_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (world_fd.get() < 0 && errno == ELOOP) throw Error("world links are not allowed");
    if (world_fd.get() < 0) throw last_os_error().context(ctx_opening(folder));
    if (!uses_resourcepack_directory(game)) {
        check_pack_target(world_fd.get(), folder / kResources);
        return world_fd;
    }
    const fs::path packs = folder / "resourcepacks";
    struct stat st {};
    if (::fstatat(world_fd.get(), "resourcepacks", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return world_fd;  // made when the pack is written
        throw last_os_error().context(ctx_opening(packs));
    }
    if (S_ISLNK(st.st_mode)) throw Error("resourcepacks links are not allowed");
    if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR).context(ctx_creating(packs));
    Fd packs_fd(::openat(world_fd.get(), "resourcepacks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (packs_fd.get() < 0) throw last_os_error().context(ctx_opening(packs));
    check_pack_target(packs_fd.get(), packs / kResources);
    return world_fd;
}

// The world's "resourcepacks" folder, made when missing; a link that stands there by now is refused.
Fd open_resourcepacks(const Fd& world, const fs::path& world_path) {
    const fs::path packs = world_path / "resourcepacks";
    Fd packs_fd(with_context(ctx_creating(packs), [&] { return fsutil::open_own_dir(world.get(), "resourcepacks"); }));
    if (packs_fd.get() < 0) throw Error("resourcepacks links are not allowed");
    return packs_fd;
}

// Writes the entry afresh into a hidden sibling in `dirfd` (the folder `folder`), then puts it at
// "resources.zip" there in place of a file or link (itself, never what it leads to).
void install_entry(const zip::Archive& archive, size_t index, int dirfd, const fs::path& folder) {
    const fs::path target = folder / kResources;
    remove_leftovers_in(dirfd);
    const std::string temp = unique_sibling(kResources, "resources").string();
    Fd out(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) throw last_os_error().context(ctx_writing(folder / temp));
    try {
        auto in = archive.open_entry(index);
        with_context(ctx_writing(folder / temp), [&] {
            pump(*in, out.get());
            if (out.close() != 0) throw last_os_error();
        });
        if (::unlinkat(dirfd, kResources, 0) != 0 && errno != ENOENT)
            throw last_os_error().context(ctx_replacing(target));
        if (::renameat2(dirfd, temp.c_str(), dirfd, kResources, RENAME_NOREPLACE) != 0)
            throw last_os_error().context(ctx_renaming(folder / temp, target));
    } catch (...) {
        ::unlinkat(dirfd, temp.c_str(), 0);
        throw;
    }
}

// Copies the file `source` to the new file `temp`; a failure leaves no `temp`.
void copy_new(const fs::path& source, const fs::path& temp) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw last_os_error();
    Fd out = create_new(temp);
    cleaning(temp, [&] {
        io::FdReader reader(in.get());
        pump(reader, out.get());
        if (out.close() != 0) throw last_os_error();
    });
}

struct Scan {
    bool pack = false;
    bool data = false;
    bool bundle = false;
    std::optional<size_t> resources;
    zip::UnpackCost unpacked;  // of the entries a bundle would unpack, by what they declare
};

std::vector<std::string> parts_of(const zip::Entry& e) {
    auto parts = zip::normal_parts(e.name);
    if (!parts) throw Error("ZIP contains an unsafe path");
    return *parts;
}

Scan scan(const zip::Archive& archive, const UnpackLimits& limits) {
    Scan s;
    for (size_t i = 0; i < archive.size(); ++i) {
        const zip::Entry& e = archive.entry(i);
        const auto parts = parts_of(e);
        const std::string first = parts.empty() ? std::string() : parts.front();
        if (parts.size() == 1 && first == "pack.mcmeta") s.pack = true;
        if (first == "data") s.data = true;
        if (parts.size() >= 2 && first == "datapacks") {
            s.bundle = true;
            s.unpacked.add(e, limits.block);
            // The folders a deep name makes below the staging folder cost as entries do; past the cap
            // the bundle is refused anyway, so they need no more counting.
            if (s.unpacked.members <= limits.max_members) s.unpacked.add_folders_of(parts, 1, limits.block);
        }
        if (parts.size() == 1 && first == "resources.zip") s.resources = i;
    }
    if (s.resources) s.unpacked.add(archive.entry(*s.resources), limits.block);
    return s;
}

// Unpacks the entries under "datapacks/" into `stage`.
void unpack(const zip::Archive& archive, const fs::path& stage) {
    for (size_t i = 0; i < archive.size(); ++i) {
        const zip::Entry& e = archive.entry(i);
        const auto parts = parts_of(e);
        if (parts.size() < 2 || parts.front() != "datapacks") continue;
        fs::path out = stage;
        for (size_t k = 1; k < parts.size(); ++k) out /= parts[k];
        if (e.is_dir()) {
            fsutil::create_dirs(out);
            continue;
        }
        fsutil::create_dirs(out.parent_path());
        Fd f(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (f.get() < 0) throw last_os_error();
        auto in = with_context("reading bundle entry", [&] { return archive.open_entry(i); });
        pump(*in, f.get());
        if (f.close() != 0) throw last_os_error();
    }
}

// One item of the staging folder and the name it takes in the world's datapacks folder.
struct Placing {
    std::string raw;   // its name in the staging folder
    std::string name;  // its name in the world
};

std::string taken_text(std::string_view name) { return fmt::format("datapack {} already exists", name); }

// The items of `stage` by their names in `datapacks`. Every name is checked before anything moves:
// a name the world has (a dangling link included), or one that two items would take, stops the
// import with the world as it was.
std::vector<Placing> plan_places(const fs::path& stage, const fs::path& datapacks) {
    std::vector<Placing> items;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(stage.c_str()), ::closedir);
    if (!d) throw last_os_error();
    while (dirent* e = ::readdir(d.get())) {
        std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        items.push_back({std::string(raw), utf8::lossy(raw)});
    }
    std::sort(items.begin(), items.end(), [](const Placing& a, const Placing& b) { return a.name < b.name; });
    for (size_t i = 0; i < items.size(); ++i) {
        struct stat st {};
        const bool twice = i > 0 && items[i].name == items[i - 1].name;
        if (twice || ::lstat((datapacks / items[i].name).c_str(), &st) == 0) throw Error(taken_text(items[i].name));
    }
    return items;
}

// Puts the first `count` items back into `stage`, as far as they still stand where they went.
void unplace(const std::vector<Placing>& items, size_t count, const fs::path& stage, const fs::path& datapacks) {
    for (size_t i = 0; i < count; ++i) {
        ::renameat2(AT_FDCWD, (datapacks / items[i].name).c_str(), AT_FDCWD, (stage / items[i].raw).c_str(),
                    RENAME_NOREPLACE);
    }
}

// Moves the planned items into `datapacks`, never over a name another writer took meanwhile; a
// failure puts back what had moved.
void place(const std::vector<Placing>& items, const fs::path& stage, const fs::path& datapacks) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (::renameat2(AT_FDCWD, (stage / items[i].raw).c_str(), AT_FDCWD, (datapacks / items[i].name).c_str(),
                        RENAME_NOREPLACE) == 0)
            continue;
        const int e = errno;
        unplace(items, i, stage, datapacks);
        if (e == EEXIST) throw Error(taken_text(items[i].name));
        throw os_error(e);
    }
}

// `world`: the world opened by open_resource_world when the bundle carries a resource pack.
std::vector<std::string> import_bundle(const zip::Archive& archive, const Scan& s, const fs::path& datapacks,
                                       const std::optional<Fd>& world, std::string_view game) {
    const fs::path stage = unique_sibling(datapacks / "stage", "bundle");
    if (::mkdir(stage.c_str(), 0777) != 0) {
        throw last_os_error().context("creating datapack import staging directory");
    }
    std::vector<std::string> names;
    try {
        unpack(archive, stage);
        const std::vector<Placing> items = plan_places(stage, datapacks);
        if (items.empty()) throw Error("bundle has no datapacks");
        place(items, stage, datapacks);
        try {
            if (s.resources) {
                const fs::path world_path = datapacks.parent_path();
                if (uses_resourcepack_directory(game)) {
                    Fd packs = open_resourcepacks(*world, world_path);
                    install_entry(archive, *s.resources, packs.get(), world_path / "resourcepacks");
                } else {
                    install_entry(archive, *s.resources, world->get(), world_path);
                }
            }
        } catch (...) {
            unplace(items, items.size(), stage, datapacks);
            throw;
        }
        for (const auto& item : items) names.push_back(item.name);
    } catch (...) {
        fsutil::remove_tree(stage);
        throw;
    }
    fsutil::remove_tree(stage);
    return names;
}

}  // namespace

void copy_file_atomic(const fs::path& source, const fs::path& target) {
    const fs::path temp = unique_sibling(target, "import");
    with_context(fmt::format("copying {}", path_text(source)), [&] { copy_new(source, temp); });
    cleaning(temp, [&] {
        with_context(fmt::format("replacing {}", path_text(target)), [&] { remove_file_at(target); });
        with_context(fmt::format("installing {}", path_text(target)), [&] { rename_new(temp, target); });
    });
}

std::vector<std::string> import_datapack(const fs::path& instance_dir, std::string_view world, const fs::path& source,
                                         std::string_view game, const UnpackLimits& limits) {
    if (!fsutil::regular_file_at(source)) throw Error("the selected datapack does not exist");
    const zip::Archive archive = with_context("opening datapack ZIP", [&] { return zip::Archive::open(source); });
    const Scan s = scan(archive, limits);
    const bool plain = s.pack && s.data && !s.bundle;
    if (!plain && !s.bundle) throw Error("ZIP is neither a datapack nor a world datapack bundle");
    // Every folder the import writes into is checked before anything is written.
    std::optional<Fd> resource_world;
    if (s.bundle && s.resources) resource_world.emplace(open_resource_world(instance_dir, world, game));
    const fs::path datapacks = create_datapacks_dir(instance_dir, world);
    if (s.bundle) {
        zip::check_unpack(s.unpacked, source, datapacks, limits);
        return import_bundle(archive, s, datapacks, resource_world, game);
    }

    auto name = fsutil::last_component(source);
    if (!name || !utf8::valid(*name) || fsutil::components(*name).size() != 1) {
        throw Error("invalid datapack filename");
    }
    copy_file_atomic(source, datapacks / *name);
    return {*name};
}

void activate_staged(const fs::path& instance_dir, std::string_view world, std::string_view filename) {
    auto parts = fsutil::components(fs::path(std::string(filename)));
    if (filename.find('\0') != std::string_view::npos || parts.size() != 1 || parts[0] == "/" || parts[0] == "." ||
        parts[0] == "..") {
        throw Error("invalid staged datapack filename");
    }
    const fs::path staged = instance_dir / "datapacks";
    const fs::path source = staged / parts[0];
    if (!fsutil::same_path(source.parent_path(), staged)) throw Error("staged datapack escaped its directory");
    if (!fsutil::regular_file_at(source)) throw Error(fmt::format("staged datapack {} does not exist", filename));
    const fs::path target = create_datapacks_dir(instance_dir, world) / parts[0];

    // Whatever has the name in the world stays, a dangling link included; nothing is written through it.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return;
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 || errno == EEXIST) return;
    const fs::path temp = unique_sibling(target, "activate");
    with_context(fmt::format("activating {}", filename), [&] {
        copy_new(source, temp);
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            const int e = errno;
            ::unlink(temp.c_str());
            if (e != EEXIST) throw os_error(e);
        }
    });
}

}  // namespace launcher_lib::worlds
