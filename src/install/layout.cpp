#include "install/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/zip.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::launch {

namespace {

// Hard-links `from` in place of whatever is at `to` (a link at `to` is replaced, not followed): the
// link is made under a hidden sibling and renamed over the name. False when no link can be made
// (another file system, no hard links), with nothing changed.
bool link_replacing(const fs::path& from, const fs::path& to) {
    static std::atomic<uint64_t> counter{0};
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const fs::path tmp =
        to.parent_path() / fmt::format(".{}.{}-{}-{}.link", to.filename().string(), ::getpid(), ns, counter++);
    if (::link(from.c_str(), tmp.c_str()) != 0) return false;
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        throw e;
    }
    return true;
}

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

}  // namespace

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

AssetCounts hydrate_assets(const store::Store& store, std::string_view id, std::string_view index_bytes,
                           const fs::path& assets) {
    if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) {
        throw Error(fmt::format("asset index id `{}` is not a plain file name", id));
    }
    fs::path indexes = assets / "indexes";
    fsutil::create_dirs(indexes);
    fsutil::write_file_atomic(indexes / fmt::format("{}.json", id), index_bytes);

    json::Value index = json::parse(index_bytes);
    auto objects = index.is_object() ? index.find("objects") : index.end();
    if (objects == index.end() || !objects->is_object()) throw Error("asset index has no objects");

    std::vector<std::pair<std::string, std::string>> wanted;  // (name, hash)
    for (auto it = objects->begin(); it != objects->end(); ++it) {
        const json::Value& obj = it.value();
        if (!obj.is_object()) continue;
        auto hash = obj.find("hash");
        if (hash == obj.end() || !hash->is_string()) continue;
        wanted.emplace_back(it.key(), hash->get<std::string>());
    }
    std::sort(wanted.begin(), wanted.end());

    AssetCounts counts;
    const fs::path from_root = store.root / "assets";
    for (const auto& [name, h] : wanted) {
        if (!usable_hash(h)) continue;
        std::string fan = h.substr(0, 2);
        fs::path src = from_root / fan / h;
        if (!fsutil::regular_file_at(src)) continue;
        fs::path dir = assets / "objects" / fan;
        fsutil::create_dirs(dir);
        fs::path dst = dir / h;
        struct stat there {};
        if (::lstat(dst.c_str(), &there) != 0) {
            if (::link(src.c_str(), dst.c_str()) == 0) {
                ++counts.linked;
                continue;
            }
            fsutil::copy_file_atomic(src, dst);
            ++counts.copied;
            continue;
        }
        // An object that is still the store's own file is left as it is. Any other file at its name
        // may hold bytes the store no longer vouches for (the store's file from before a repair
        // replaced it, or a copy) and is linked again.
        struct stat stored {};
        if (::stat(src.c_str(), &stored) != 0) continue;
        if (there.st_dev == stored.st_dev && there.st_ino == stored.st_ino) continue;
        if (S_ISDIR(there.st_mode)) continue;
        if (link_replacing(src, dst)) {
            ++counts.linked;
            continue;
        }
        // No link can be made here: a copy stays until the store's file is replaced after it.
        if (S_ISREG(there.st_mode) && !later(stored.st_mtim, there.st_mtim)) continue;
        fsutil::copy_file_atomic(src, dst);
        ++counts.copied;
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
        {
            int fd = ::open(jar->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw last_os_error();
            ::close(fd);
        }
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
