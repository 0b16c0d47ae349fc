#include "worlds/list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "worlds/nbt.hpp"
#include "worlds/paths.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::worlds {

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

Dir open_dir(const fs::path& p) { return Dir(::opendir(p.c_str()), ::closedir); }

// The names of a folder's entries, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> entry_names(const fs::path& dir) {
    std::vector<std::string> out;
    Dir d = open_dir(dir);
    if (!d) return out;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    return out;
}

bool regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The level data of the first readable level file, else none of it.
nbt::LevelData level_data(const fs::path& world) {
    for (const char* file : {"level.dat", "level.dat_old"}) {
        const fs::path p = world / file;
        if (!regular_file(p)) continue;
        try {
            return nbt::read_level_file(p);
        } catch (const Error&) {
        }
    }
    return {};
}

// Clears the leftovers of killed imports in saves/{world}/datapacks, but only when every step of
// the way is a real folder: a listing writes nothing through a link.
void clear_leftovers(const fs::path& instance_dir, const std::string& world) {
    Fd fd(::open(instance_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& step : {std::string("saves"), world, std::string("datapacks")}) {
        if (fd.get() < 0) return;
        fd.reset(::openat(fd.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0) return;
    remove_leftovers_in(fd.get());
}

uint64_t datapack_count(const fs::path& world) {
    const fs::path dir = world / "datapacks";
    uint64_t n = 0;
    for (const auto& name : entry_names(dir)) {
        if (staging_name(name)) continue;  // an import's own, in progress
        struct stat st {};
        if (::stat((dir / name).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) ++n;
    }
    return n;
}

// "icon.png" as a data URL when it is a file of at most kMaxIcon bytes; never reads more than one
// byte past that.
std::optional<std::string> icon(const fs::path& world) {
    Fd fd(::open((world / "icon.png").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes(kMaxIcon + 1, '\0');
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t got = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += size_t(got);
    }
    if (have > kMaxIcon) return std::nullopt;
    bytes.resize(have);
    return "data:image/png;base64," + digest::base64_encode(bytes);
}

std::optional<int64_t> folder_time(const fs::path& world) {
    struct stat st {};
    if (::stat(world.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return int64_t(st.st_mtim.tv_sec);
}

bool listed_before(const WorldSummary& a, const WorldSummary& b) {
    if (a.modified_at.has_value() != b.modified_at.has_value()) return a.modified_at.has_value();
    if (a.modified_at && *a.modified_at != *b.modified_at) return *a.modified_at > *b.modified_at;
    return a.name < b.name;  // byte by byte, a prefix first
}

}  // namespace

std::vector<WorldSummary> list(const fs::path& instance_dir, std::string_view game) {
    const fs::path saves = instance_dir / "saves";
    std::vector<WorldSummary> out;
    for (const auto& entry : entry_names(saves)) {
        const fs::path world = saves / entry;
        struct stat st {};
        if (::lstat(world.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!regular_file(world / "level.dat") && !regular_file(world / "level.dat_old")) continue;

        const nbt::LevelData level = level_data(world);
        WorldSummary w;
        w.id = utf8::lossy(entry);
        w.name = level.level_name && !level.level_name->empty() ? *level.level_name : w.id;
        w.game = level.version && !level.version->empty() ? *level.version : std::string(game);
        w.icon_data_url = icon(world);
        w.modified_at = level.last_played ? std::optional<int64_t>(*level.last_played / 1000) : folder_time(world);
        clear_leftovers(instance_dir, entry);
        w.datapack_count = datapack_count(world);
        w.supports_datapacks = supports_datapacks(w.game);
        out.push_back(std::move(w));
    }
    std::stable_sort(out.begin(), out.end(), listed_before);
    return out;
}

}  // namespace launcher_lib::worlds
